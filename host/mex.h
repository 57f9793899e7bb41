// The host's external interface as the module sees it: the array functions
// (mx...) and the host functions (mex...) that the gateway calls, with the
// class numbers and the size types of the real hosts. This header belongs to
// the substitute host that tests and tools run the module in; the real hosts
// bring their own header of the same name, and the gateway must build against
// either unchanged, so it declares nothing that the gateway may use beyond
// what both real hosts offer.
//
// Deliberately not declared [[noreturn]]: mexErrMsgTxt. A real host's header
// does not promise it to the compiler either, so a gateway that relied on it
// would warn or misbehave there; here it does not return to its caller all
// the same (it unwinds to the substitute's entry call, see host.h).
#pragma once

#include <cstddef>

typedef std::size_t mwSize;
typedef std::size_t mwIndex;
typedef std::ptrdiff_t mwSignedIndex;

typedef unsigned char mxLogical;
typedef char16_t mxChar;

typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS = 1,
    mxSTRUCT_CLASS = 2,
    mxLOGICAL_CLASS = 3,
    mxCHAR_CLASS = 4,
    mxVOID_CLASS = 5,
    mxDOUBLE_CLASS = 6,
    mxSINGLE_CLASS = 7,
    mxINT8_CLASS = 8,
    mxUINT8_CLASS = 9,
    mxINT16_CLASS = 10,
    mxUINT16_CLASS = 11,
    mxINT32_CLASS = 12,
    mxUINT32_CLASS = 13,
    mxINT64_CLASS = 14,
    mxUINT64_CLASS = 15,
    mxFUNCTION_CLASS = 16
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

typedef struct mxArray_tag mxArray;

extern "C" {

mwSize mxGetM(const mxArray* a);
mwSize mxGetN(const mxArray* a);
mwSize mxGetNumberOfElements(const mxArray* a);
void* mxGetData(const mxArray* a);
double mxGetScalar(const mxArray* a);
mxClassID mxGetClassID(const mxArray* a);
bool mxIsComplex(const mxArray* a);
bool mxIsUint32(const mxArray* a);
bool mxIsInt32(const mxArray* a);
bool mxIsLogical(const mxArray* a);
bool mxIsCell(const mxArray* a);
bool mxIsStruct(const mxArray* a);
mxArray* mxGetCell(const mxArray* a, mwIndex i);
// Structs: the field of element i by name (null when there is no such field),
// the field count and names.
mxArray* mxGetField(const mxArray* a, mwIndex i, const char* name);
int mxGetNumberOfFields(const mxArray* a);
const char* mxGetFieldNameByNumber(const mxArray* a, int n);
mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID class_id, mxComplexity complexity);
mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity);
void mxDestroyArray(mxArray* a);
// The text of a char array in storage from the host, given back with mxFree.
char* mxArrayToString(const mxArray* a);
void mxFree(void* p);

void mexErrMsgTxt(const char* message);
// A warning with an identifier that the caller can turn off; the text is a
// format, as for mexPrintf.
void mexWarnMsgIdAndTxt(const char* id, const char* format, ...);
int mexPrintf(const char* format, ...);
int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name);

// The module's one entry point, defined by the module.
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

}  // extern "C"
