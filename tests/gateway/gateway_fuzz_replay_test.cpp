// Replays the saved inputs of the gateway fuzz target (tests/fuzz/corpus and
// tests/fuzz/regressions) in every build of the suite: Release, the
// sanitizers, -m32, the Windows cross build under wine and memcheck. Each
// input is one call of mexFunction with the target's checks (outputs or a
// host error, nothing leaked, inputs untouched, no internal failure); a
// violation aborts the executable with a description of the call.
//
// QPBO_FUZZ_INPUTS (a directory) replaces the saved inputs.
#if __has_include("host/host.h")

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/gateway_fuzz.cpp"  // the target itself: LLVMFuzzerTestOneInput

#if defined(__unix__) && !QPBO_FUZZ_ASAN
#include <sys/resource.h>
#endif

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> saved_inputs() {
    std::vector<fs::path> dirs;
    if (const char* d = std::getenv("QPBO_FUZZ_INPUTS")) {
        dirs.push_back(d);
    } else {
        const fs::path here = fs::path(__FILE__).parent_path().parent_path() / "fuzz";
        dirs = {here / "corpus", here / "regressions"};
    }
    std::vector<fs::path> files;
    for (const fs::path& d : dirs) {
        std::error_code ec;
        for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file() && it->path().filename().string()[0] != '.' &&
                it->path().extension() != ".md")
                files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A huge variable count that the gateway accepts must end in "Not enough
// memory!", as in a 32-bit process, not in a machine-sized allocation: the
// address space is capped (the sanitizer builds cap single allocations
// instead, in the target). A 32-bit process has no more than 4 GB anyway.
void cap_address_space() {
#if defined(__unix__) && !QPBO_FUZZ_ASAN
    if (sizeof(void*) < 8 || sizeof(rlim_t) < 8) return;
    rlimit r;
    const rlim_t cap = static_cast<rlim_t>(std::uint64_t(4) << 30);
    if (getrlimit(RLIMIT_AS, &r) == 0 && (r.rlim_cur == RLIM_INFINITY || r.rlim_cur > cap)) {
        r.rlim_cur = cap;
        setrlimit(RLIMIT_AS, &r);
    }
#endif
}

TEST(GatewayFuzzReplay, SavedInputsEndWellFormed) {
    const std::vector<fs::path> files = saved_inputs();
    ASSERT_FALSE(files.empty()) << "no saved fuzz inputs found";
    cap_address_space();
    const long live = host::live_arrays();
    for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        ASSERT_TRUE(in) << f;
        const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                               std::istreambuf_iterator<char>());
        std::fprintf(stderr, "%s\n", f.filename().string().c_str());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    EXPECT_EQ(host::live_arrays(), live);
    std::printf("replayed %zu saved inputs\n", files.size());
}

}  // namespace

#else

#include <gtest/gtest.h>

TEST(GatewayFuzzReplay, SavedInputsEndWellFormed) { GTEST_SKIP() << "this tree has no substitute host yet"; }

#endif
