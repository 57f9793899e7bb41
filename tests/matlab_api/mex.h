// The MATLAB interface as the gateway uses it, written from the prototypes
// that MATLAB's documentation gives for the C Matrix API and the C MEX API:
// exactly the functions the gateway calls when built for MATLAB
// (QPBO_HOST_MATLAB), with mwSize and mwIndex as size_t (MATLAB's
// large-array layout, the default). It exists so that the MATLAB branch of
// the gateway is compiled on every build here, where MATLAB is not
// installed (matlab/CMakeLists.txt, test Matlab.GatewayCompilesAgainstTheApi);
// it is not a header to build a working module with.
#pragma once

#include <cstddef>

typedef std::size_t mwSize;
typedef std::size_t mwIndex;
typedef std::ptrdiff_t mwSignedIndex;

typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS,
    mxSTRUCT_CLASS,
    mxLOGICAL_CLASS,
    mxCHAR_CLASS,
    mxVOID_CLASS,
    mxDOUBLE_CLASS,
    mxSINGLE_CLASS,
    mxINT8_CLASS,
    mxUINT8_CLASS,
    mxINT16_CLASS,
    mxUINT16_CLASS,
    mxINT32_CLASS,
    mxUINT32_CLASS,
    mxINT64_CLASS,
    mxUINT64_CLASS,
    mxFUNCTION_CLASS
} mxClassID;

typedef enum { mxREAL, mxCOMPLEX } mxComplexity;

typedef struct mxArray_tag mxArray;

extern "C" {

// C Matrix API
std::size_t mxGetM(const mxArray* pm);
std::size_t mxGetN(const mxArray* pm);
std::size_t mxGetNumberOfElements(const mxArray* pm);
void* mxGetData(const mxArray* pm);
double mxGetScalar(const mxArray* pm);
mxClassID mxGetClassID(const mxArray* pm);
bool mxIsComplex(const mxArray* pm);
bool mxIsUint32(const mxArray* pm);
bool mxIsInt32(const mxArray* pm);
bool mxIsLogical(const mxArray* pm);
bool mxIsCell(const mxArray* pm);
bool mxIsStruct(const mxArray* pm);
mxArray* mxGetCell(const mxArray* pm, mwIndex index);
mxArray* mxGetField(const mxArray* pm, mwIndex index, const char* fieldname);
int mxGetNumberOfFields(const mxArray* pm);
const char* mxGetFieldNameByNumber(const mxArray* pm, int fieldnumber);
mxArray* mxGetProperty(const mxArray* pa, mwIndex index, const char* propname);
mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity ComplexFlag);
mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity ComplexFlag);
void mxDestroyArray(mxArray* pm);
char* mxArrayToString(const mxArray* array_ptr);
void mxFree(void* ptr);

// C MEX API
void mexErrMsgTxt(const char* errormsg);
void mexWarnMsgIdAndTxt(const char* warningid, const char* warningmsg, ...);
int mexPrintf(const char* message, ...);
mxArray* mexCallMATLABWithTrap(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* functionName);

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

}  // extern "C"
