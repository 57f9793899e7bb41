// qpbo_bench: our solver against two peer max-flow libraries on generated
// instances, each contender in a process of its own, and a table of the
// medians.
//
//   qpbo_bench [--quick] [--runs N] [--seed S] [--only FAMILY,...]
//              [--no-callgrind] [--no-peers]
//   qpbo_bench --build-worst [--runs N] [--seed S] [--fill-mb MB]
//   qpbo_bench --instructions [--seed S]
//
// Internally the driver starts itself as
//   qpbo_bench --child CONTENDER FAMILY SIZE SEED RUNS [--unary-only] [--callgrind | --callgrind-build]
// which prints one line "RESULT key=value ...".
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "contender.h"
#include "floor.h"
#include "gateway_run.h"
#include "instances.h"
#include "ours.h"

namespace bench {
namespace {

// Takes its argument by value because it sorts. An even count gives the mean of the middle two:
// {3, 1, 2, 10} sorts to 1, 2, 3, 10, k is 2 and the result 0.5 * (2 + 3) = 2.5. An empty list
// gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    const std::size_t k = v.size() / 2;
    return v.size() % 2 ? v[k] : 0.5 * (v[k - 1] + v[k]);
}

// ------------------------------------------------------------------ child
int child_main(int argc, char** argv) {
    // Fixed thresholds: big blocks always come from (and go back to) the
    // system, so the peak resident growth of a run is the run's own.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Setting these thresholds also turns off glibc's own adjustment of the mmap threshold, which
    // would otherwise grow once a big block is freed and keep later blocks of that size in the
    // heap. It has to happen before the instance is allocated.
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    // Seven is the program name, --child and the five positional arguments; the flags start at
    // argv[7].
    if (argc < 7) {
        std::fprintf(stderr,
                     "usage: --child CONTENDER FAMILY SIZE SEED RUNS [--unary-only] [--callgrind | "
                     "--callgrind-build]\n");
        return 2;
    }
    const std::string who = argv[2], family = argv[3];
    const int size = std::atoi(argv[4]);
    const std::uint64_t seed = std::strtoull(argv[5], nullptr, 10);
    // At least one run, even when the argument does not parse, so that there is a first result to
    // report and compare with.
    const int runs = std::max(1, std::atoi(argv[6]));
    bool unary_only = false;
    Collect collect = Collect::none;
    double budget = 0;  // seconds; 0: no limit
    // Unknown flags are passed over without a message. If both callgrind flags are given, the
    // later one decides what is collected.
    for (int k = 7; k < argc; ++k) {
        if (!std::strcmp(argv[k], "--unary-only")) unary_only = true;
        if (!std::strcmp(argv[k], "--callgrind")) collect = Collect::solve;
        if (!std::strcmp(argv[k], "--callgrind-build")) collect = Collect::build;
        if (!std::strcmp(argv[k], "--budget") && k + 1 < argc) budget = std::atof(argv[++k]);
    }

    Energy e = make_energy(family, size, seed, unary_only);
    if (unary_only && e.n >= 2 && (family == "nonsub" || family == "motorcycle-tq")) {
        // One non-submodular term, so that the paired graph (both copies of
        // every variable) is live, as in the full instance.
        e.terms.push_back(Term{0, 1, 1, 0, 1});
        // The flag has to be set along with the term: make_network looks at any_nonsub, not at the
        // terms, when it chooses between n nodes and the doubled network of 2n nodes.
        e.any_nonsub = true;
    }
    // The other contenders work from the energy itself. Not building the network for them keeps
    // its memory out of their peak figure.
    const bool needs_net = who == "ours" || who == "lemon" || who == "boost";
    Network net;
    if (needs_net) net = make_network(e);
    // A run may reset the peak counter, as run_gateway does, so the peak reached while making the
    // instance is read now and later merged with the peak of each run by taking the maximum.
    std::int64_t peak = peak_bytes();
    // The sum of -t over the negative unary terms. With terms -3 and 5 it is 3: the cut pays 3
    // where variable 0 is 0, while the energy pays nothing there and -3 where it is 1, so cut and
    // energy differ by 3 in both cases.
    std::int64_t sink_offset = 0;
    for (std::int32_t t : e.unary)
        if (t < 0) sink_offset -= t;

    std::vector<double> build, solve, total, part;  // part: extra[2], a time in ns
    std::int64_t value = -1, delta = 0;
    std::int64_t extra[4] = {0, 0, 0, 0};
    bool ok = true;
    std::string msg;
    double spent = 0;
    int done = 0;
    // The first run is made whatever the budget; later ones start only while the time already
    // spent is below it, so the last run may overshoot. With a budget of 5 s and runs of 2 s, the
    // third starts at 4 s and ends the loop at 6 s. `done` is the number really made.
    for (int r = 0; r < runs && (budget <= 0 || r == 0 || spent < budget); ++r, ++done) {
        RunResult x;
        if (who == "ours") x = run_ours(e, net, collect);
        else if (who == "lemon") x = run_lemon(net);
        else if (who == "boost") x = run_boost(net);
        else if (who == "probe1") x = run_probe(e, 1);
        else if (who == "probe5") x = run_probe(e, 5);
        else if (who == "improve") x = run_improve(e, seed);
        else if (who == "gateway") x = run_gateway(e);
        else {
            // Leaving without a RESULT line is what makes the driver record this child as crashed
            // and print the message above.
            std::fprintf(stderr, "unknown contender %s\n", who.c_str());
            return 2;
        }
        peak = std::max(peak, peak_bytes());
        build.push_back(x.build_s);
        solve.push_back(x.solve_s);
        total.push_back(x.build_s + x.solve_s);
        // Only the times a contender reports count towards the budget, not the work it does
        // outside them.
        spent += x.build_s + x.solve_s;
        part.push_back(double(x.extra[2]));
        // Memory is reported as the largest growth over the runs, unlike the times, which are
        // medians.
        delta = std::max(delta, x.hwm_delta);
        // The first run supplies the reported value and extra figures. Later runs must reproduce
        // the value, but their extra figures are only used in the checks below and, for extra[2],
        // in a median.
        if (r == 0) {
            value = x.value;
            std::copy(x.extra, x.extra + 4, extra);
        } else if (x.value != value) {
            ok = false;
            msg = "value-differs-between-runs";
        }
        // Contender-specific checks.
        if (who == "lemon" && x.extra[0] != x.value) ok = false, msg = "lemon-cut!=flow";
        // The energy has E_i(0) = 0 where the network pays -t_i for t_i < 0
        // on the source side: the cut is the energy plus those.
        if (who == "ours" && !e.any_nonsub && x.extra[1] + sink_offset != x.value)
            ok = false, msg = "energy!=cut";
        // A failed check does not stop the loop. It clears ok for good and leaves its name in msg,
        // where a later failure overwrites it.
        if (who == "ours" && !e.any_nonsub && x.extra[0] != 0) ok = false, msg = "unlabelled-in-submodular";
        if (who == "improve" && x.extra[3] > x.extra[1]) ok = false, msg = "improve-raised-energy";
        if (who == "gateway" && x.extra[3] != 0) ok = false, msg = "gateway-labels-inconsistent";
    }
    // For these three contenders extra[2] is a time, so the median over the runs replaces the
    // figure of the first run.
    if (who == "probe1" || who == "probe5" || who == "improve") extra[2] = std::int64_t(median(part));
    double floor_s = 0;
    // Measured last, after the final peak reading, so that the arrays built for the floor do not
    // enter the memory figures. Runs with unary terms only or under callgrind have no use for it.
    if (who == "ours" && !unary_only && collect == Collect::none) floor_s = floor_pass_s(net, 9);

    // The driver splits this line at white space, so no value may contain a blank; that is why the
    // messages are hyphenated and an empty one is sent as "-". A key renamed here has to be
    // renamed where the driver looks it up, since a missing number reads as 0 there.
    std::printf(
        "RESULT runs=%d build=%.9g solve=%.9g total=%.9g value=%lld ok=%d delta=%lld peak=%lld "
        "floor=%.9g n=%d m=%zu e0=%lld e1=%lld e2=%lld e3=%lld msg=%s\n",
        done, median(build), median(solve), median(total), (long long)value, ok ? 1 : 0, (long long)delta,
        (long long)peak, floor_s, e.n, e.terms.size() + e.triples.size(), (long long)extra[0],
        (long long)extra[1], (long long)extra[2], (long long)extra[3], msg.empty() ? "-" : msg.c_str());
    // The driver takes the verdict from the ok field and does not look at this status once it has
    // a RESULT line.
    return ok ? 0 : 1;
}

// ----------------------------------------------------------------- driver
typedef std::map<std::string, std::string> Fields;

// Path of the running executable, set by main before anything else runs. Children are started from
// it, and its directory is where the data folder and the page cache file are placed.
std::string self_path;

// Runs one child; `timeout_s` > 0 kills it after that many seconds.
bool run_child(const std::string& args, Fields& out, const std::string& prefix = "", int timeout_s = 0) {
    // The prefix is a command that wraps the child, such as valgrind with its options, and must
    // end in a blank. The time limit goes in front of it and so covers the wrapper as well.
    std::string cmd = prefix;
    if (timeout_s > 0) cmd = "timeout -s KILL " + std::to_string(timeout_s) + " " + cmd;
    // The quotes let the path contain blanks. Standard error is joined to the pipe so that the
    // child's messages can be shown if it fails instead of mixing with the progress lines.
    cmd += "'" + self_path + "' --child " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char line[4096];
    bool got = false;
    std::string other;
    while (std::fgets(line, sizeof line, p)) {
        if (std::strncmp(line, "RESULT ", 7) == 0) {
            std::istringstream in(line + 7);
            std::string kv;
            while (in >> kv) {
                // The split is at the first '=', so "msg=lemon-cut!=flow" gives the key msg and
                // keeps the rest whole.
                const std::size_t eq = kv.find('=');
                if (eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
            got = true;
        } else {
            other += line;
        }
    }
    // Waits for the child to end; the status is needed below to tell a time limit from a crash.
    const int st = pclose(p);
    if (!got) {
        // 137 is 128 + 9, the status the shell reports when `timeout` has used SIGKILL. It is read
        // as a time-out only if a limit was set.
        const bool killed = timeout_s > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 137;
        if (!killed) std::fprintf(stderr, "child failed (%s): %s\n", args.c_str(), other.c_str());
        // Filled in so that callers can look at ok and msg whether or not the child got as far as
        // printing them.
        out["ok"] = "0";
        out["msg"] = killed ? "timed-out" : "crashed";
    }
    // True means only that a RESULT line came. It may carry ok=0, so callers that need a valid
    // result must test that field too.
    return got;
}

// A missing key reads as 0. A child that never ran therefore counts as not ok, and an entry
// without a second, unary-only run has a memory growth of 0 there.
double num(const Fields& f, const char* k) {
    auto it = f.find(k);
    return it == f.end() ? 0.0 : std::atof(it->second.c_str());
}

// One row of the results: a contender on an instance. `full` holds the fields of the normal run,
// `unary` those of the extra run without pairwise terms, which is made only for flow contenders
// whose normal run succeeded.
struct Entry {
    std::string family;
    int size;
    std::string who;
    Fields full, unary;
    bool checked = false;  // value agrees with the other contenders
};

// The format must have exactly one conversion, and it must take a double. Text beyond 63
// characters is cut off.
std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// The name is also the key under which the floor time of an instance is stored, so different
// instances need different names. For example, deblur3 at 256 becomes "deblur k=3 W=256".
std::string instance_name(const std::string& family, int size) {
    if (family == "sparse") return "sparse n=" + std::to_string(size);
    if (family.compare(0, 11, "motorcycle-") == 0) return family + " step " + std::to_string(size);
    if (family.compare(0, 6, "deblur") == 0)
        return "deblur k=" + family.substr(6) + " W=" + std::to_string(size);
    return family + " W=" + std::to_string(size);
}

// ------------------------------------------------------ build, worst case
// A figure of /proc/meminfo (MemFree, Cached, MemAvailable) in MB.
long long meminfo_mb(const char* key) {
    long long kb = -1;
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char name[64];
        long long v;
        // The key must be the whole name up to the colon: "Cached" matches "Cached:", but not
        // "SwapCached:", which starts differently.
        while (std::fscanf(f, "%63s %lld kB", name, &v) == 2)
            if (std::strncmp(name, key, std::strlen(key)) == 0 && name[std::strlen(key)] == ':') kb = v;
        std::fclose(f);
    }
    // Rounds down to whole MB, and gives -1 if the file cannot be opened or has no such key.
    return kb < 0 ? -1 : kb / 1024;
}

// Writes `mb` MB to `path`, flushes it to the disk and reads it back, so that
// the page cache holds it: clean pages that the kernel must reclaim before it
// can hand out that memory.
bool fill_page_cache(const std::string& path, long long mb) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // One block of 1 MB, so the loop count below is the size in MB.
    std::vector<char> block(1 << 20, 1);
    bool ok = true;
    for (long long k = 0; k < mb && ok; ++k)
        ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
    // The call stands to the left of && so that it is made even after an earlier step failed; the
    // same holds for the two steps below, and the file is closed in every case.
    ok = std::fflush(f) == 0 && ok;
    // Pages not yet written out are dirty and cannot simply be dropped. Syncing them is what makes
    // the cached pages clean.
    ok = fdatasync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (FILE* g = std::fopen(path.c_str(), "rb")) {
        // The data is thrown away; reading only brings back pages that may have left the cache. A
        // failure here does not change the result, which speaks of the writing alone.
        while (std::fread(block.data(), 1, block.size(), g) == block.size()) {
        }
        std::fclose(g);
    }
    return ok;
}

// Leaves free memory in small holes: a child process touches `mb` MB of
// small pages, gives back seven of every eight and holds the rest until it
// is told to end. A huge page then needs compaction first (the kernel moves
// the held pages aside), as on a machine that has run for a long time.
// Returns the child's id, or -1.
pid_t fragment_free_memory(long long mb) {
    // The child reports through this pipe when the memory is laid out, so that measuring cannot
    // begin while it is still touching pages.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        close(ready[0]);
        // A request of 0 MB makes mmap fail. The child then reports 0 and the caller gets -1,
        // which also covers the case where the free memory could not be read.
        const std::size_t bytes = std::size_t(mb) << 20, page = std::size_t(sysconf(_SC_PAGESIZE));
        char* p = static_cast<char*>(
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (p != MAP_FAILED) {
            (void)madvise(p, bytes, MADV_NOHUGEPAGE);
            // Writing one byte makes the kernel supply a real page. The pages are all touched
            // before one is given back; releasing them in the same loop would let the kernel hand
            // the freed pages out again and leave no holes.
            for (std::size_t k = 0; k < bytes; k += page) p[k] = 1;
            // The first page of each group of eight is kept. With 4 KiB pages that is 4 KiB held
            // and 28 KiB released in every 32 KiB, too little in one piece for a huge page.
            for (std::size_t k = 0; k + 8 * page <= bytes; k += 8 * page)
                (void)madvise(p + k + page, 7 * page, MADV_DONTNEED);
        }
        const char c = p != MAP_FAILED ? 1 : 0;
        if (write(ready[1], &c, 1) != 1) _exit(1);
        // The mapping lasts only as long as this process, so it sleeps until the signal comes.
        for (;;) pause();
    }
    // Without this the parent would hold a write end itself, and the read below would block
    // forever if the child died before reporting.
    close(ready[1]);
    char c = 0;
    const bool ok = read(ready[0], &c, 1) == 1 && c == 1;
    close(ready[0]);
    if (!ok) {
        // The child may be alive and waiting although its mapping failed, so it is ended and
        // reaped here. On success that duty passes to the caller, together with the id.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// The build of grid4 W = 1024 through the C++ interface, once per process,
// `runs` processes: as the machine is, with the page cache filled, and with
// free memory in small holes.
int build_worst_main(std::uint64_t seed, int runs, long long fill_mb) {
    // One state of the machine. The two memory figures are taken when the phase begins, before its
    // first run; build and solve hold one entry per successful run and may be shorter than the
    // number asked for.
    struct Phase {
        std::string what;
        std::vector<double> build, solve;
        long long free_mb, cached_mb;
    };
    const auto measure = [&](const std::string& what) {
        Phase ph;
        ph.what = what;
        ph.free_mb = meminfo_mb("MemFree");
        ph.cached_mb = meminfo_mb("Cached");
        for (int r = 0; r < runs; ++r) {
            Fields f;
            // The trailing 1 asks for a single run, so each sample comes from a new process that
            // has to get its memory from the kernel afresh.
            if (!run_child("ours grid4 1024 " + std::to_string(seed) + " 1", f) || num(f, "ok") == 0) {
                std::fprintf(stderr, "[bench] run failed\n");
                continue;
            }
            ph.build.push_back(num(f, "build"));
            ph.solve.push_back(num(f, "solve"));
            std::fprintf(stderr, "[bench] %s: build %.1f ms, solve %.1f ms\n", what.c_str(),
                         1e3 * ph.build.back(), 1e3 * ph.solve.back());
        }
        return ph;
    };
    std::vector<Phase> phases;
    phases.push_back(measure("as found"));
    // A negative size stands for the default of nine tenths of the available memory: 16000 MB
    // available gives a file of 14400 MB. An explicit 0 is kept.
    if (fill_mb < 0) fill_mb = std::max(0LL, meminfo_mb("MemAvailable") * 9 / 10);
    // Keeps the directory with its slash. Without a slash, find_last_of gives npos, npos + 1 wraps
    // to 0, and the file goes to the current directory.
    const std::string path = self_path.substr(0, self_path.find_last_of('/') + 1) + "page-cache-fill.tmp";
    std::fprintf(stderr, "[bench] filling the page cache: %lld MB to %s\n", fill_mb, path.c_str());
    const bool filled = fill_page_cache(path, fill_mb);
    if (filled) phases.push_back(measure("page cache filled with " + std::to_string(fill_mb) + " MB"));
    else std::fprintf(stderr, "[bench] could not write %s\n", path.c_str());
    // Comes after the measurement, because deleting the file also drops its pages from the cache.
    // It removes what a failed write left behind as well.
    std::remove(path.c_str());
    // Read only now, so that memory released by deleting the file counts as free again.
    const long long frag_mb = meminfo_mb("MemFree") * 9 / 10;
    std::fprintf(stderr, "[bench] fragmenting %lld MB of free memory\n", frag_mb);
    const pid_t holder = fragment_free_memory(frag_mb);
    if (holder > 0) {
        phases.push_back(
            measure("free memory in holes (" + std::to_string(frag_mb) + " MB touched, 1/8 held)"));
        // Frees the held pages and collects the process once the phase is measured.
        kill(holder, SIGTERM);
        waitpid(holder, nullptr, 0);
    } else {
        std::fprintf(stderr, "[bench] could not fragment free memory\n");
    }

    std::printf(
        "Build of grid4 W=1024 through the C++ interface (constructor with hints, CreateNodes, AddUnary, "
        "AddPairwise), one build + Solve per process, seed %llu.\n\n",
        (unsigned long long)seed);
    std::printf(
        "| state | MemFree MB | Cached MB | runs | build ms min | median | worst | Solve ms median | worst "
        "build / "
        "median Solve |\n|---|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    for (const Phase& ph : phases) {
        // A phase in which every run failed has no extremes or medians and gets no row.
        if (ph.build.empty()) continue;
        const double worst = *std::max_element(ph.build.begin(), ph.build.end());
        const double best = *std::min_element(ph.build.begin(), ph.build.end());
        std::printf("| %s | %lld | %lld | %zu | %.1f | %.1f | %.1f | %.1f | %.3f |\n", ph.what.c_str(),
                    ph.free_mb, ph.cached_mb, ph.build.size(), 1e3 * best, 1e3 * median(ph.build),
                    1e3 * worst, 1e3 * median(ph.solve), worst / median(ph.solve));
    }
    std::printf("\nTarget: worst build <= 0.3 x Solve in every state.\n");
    // Depends on the page cache file alone: neither a missed target nor a failure to fragment the
    // memory changes the exit status.
    return filled ? 0 : 1;
}

// Instructions counted by callgrind in one child run with collection
// switched on as `valgrind_options` say; -1 when valgrind is missing or the
// run failed.
long long callgrind_instructions(const std::string& child_args, const std::string& valgrind_options) {
    // The process id keeps drivers that run at the same time from sharing a file.
    const std::string out = "/tmp/qpbo_bench_callgrind." + std::to_string(getpid());
    Fields f;
    // Counting is off at the start. Something must switch it on: the child itself when it gets a
    // callgrind flag, or a toggle option passed in by the caller.
    run_child(child_args, f,
              "valgrind --tool=callgrind --collect-atstart=no " + valgrind_options +
                  " --callgrind-out-file=" + out + " ");
    // The number after the colon of the last totals or summary line is kept, so "totals: 12345"
    // gives 12345. It stays -1 if no such file was written.
    long long ir = -1;
    if (FILE* cf = std::fopen(out.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, cf))
            if (!std::strncmp(line, "totals:", 7) || !std::strncmp(line, "summary:", 8))
                ir = std::atoll(std::strchr(line, ':') + 1);
        std::fclose(cf);
        std::remove(out.c_str());
    }
    // If the child printed no result or failed a check, the count is discarded.
    return num(f, "ok") != 0 ? ir : -1;
}

// The instruction counts of grid4 W = 512 (int32): one Solve; one build
// through the C++ interface (constructor with hints, CreateNodes, AddUnary,
// AddPairwise), and the same build with the unary terms only, whose
// difference is what the pairwise terms cost; and the gateway's build
// (build_energy of one mexFunction call: grouping, bound, graph).
void print_instructions(std::uint64_t seed) {
    // The last number asks for one run, so a count covers one build or solve rather than a sum of
    // several.
    const std::string grid = "grid4 512 " + std::to_string(seed) + " 1";
    // Each of the 512 rows has 511 neighbour pairs and each column as many, which makes 523264
    // terms for 262144 variables.
    const double vars = 512.0 * 512.0, terms = 2.0 * 512.0 * 511.0;
    std::fprintf(stderr, "[bench] callgrind grid4 W=512 ...\n");
    // Also serves as the test for valgrind: if this count fails, the others are not tried.
    const long long solve = callgrind_instructions("ours " + grid + " --callgrind", "");
    if (solve < 0) {
        std::printf("- callgrind: not available\n");
        return;
    }
    std::printf("- instructions of one grid4 W=512 Solve under callgrind: %lld (%.1f per variable)\n", solve,
                double(solve) / vars);
    // This run and the next differ only in the pairwise terms, so what is common to both cancels
    // in the difference that is divided by the number of terms.
    const long long build = callgrind_instructions("ours " + grid + " --callgrind-build", "");
    const long long unary = callgrind_instructions("ours " + grid + " --callgrind-build --unary-only", "");
    if (build >= 0 && unary >= 0)
        std::printf(
            "- instructions of one grid4 W=512 build under callgrind: %lld (%.1f per term); with the unary "
            "terms only %lld: the pairwise terms %.1f per term\n",
            build, double(build) / terms, unary, double(build - unary) / terms);
    if (gateway_available()) {
        // Counting is switched by the named function, so the direct solve that run_gateway makes
        // afterwards is left out. The pattern has to follow that function's full signature. The
        // inner quotes protect its blanks, brackets and star from the shell.
        const long long gw = callgrind_instructions(
            "gateway " + grid, "'--toggle-collect=void qpbo_gateway::build_energy<int, int>(*'");
        if (gw >= 0)
            std::printf(
                "- instructions of the gateway's build of grid4 W=512 (int32) under callgrind: %lld "
                "(%.1f per term)\n",
                gw, double(gw) / terms);
    }
}

int driver_main(int argc, char** argv) {
    bool quick = false, callgrind = true, peers = true;
    int runs = 0;  // 0: the mode's default
    std::uint64_t seed = 20240607;
    // Kept with a comma at both ends, as in ",grid4,sparse,", so that a search for a name between
    // commas matches whole names only.
    std::string only;
    int peer_timeout = 0;
    double peer_budget = -1;
    bool build_worst = false, instructions = false;
    long long fill_mb = -1;
    // An option that needs a value but stands last fails its k + 1 test and ends in the usage
    // message like an unknown one.
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--quick") quick = true;
        else if (a == "--runs" && k + 1 < argc) runs = std::atoi(argv[++k]);
        else if (a == "--seed" && k + 1 < argc) seed = std::strtoull(argv[++k], nullptr, 10);
        else if (a == "--only" && k + 1 < argc) only = "," + std::string(argv[++k]) + ",";
        else if (a == "--peer-timeout" && k + 1 < argc) peer_timeout = std::atoi(argv[++k]);
        else if (a == "--peer-budget" && k + 1 < argc) peer_budget = std::atof(argv[++k]);
        else if (a == "--no-callgrind") callgrind = false;
        else if (a == "--no-peers") peers = false;
        else if (a == "--build-worst") build_worst = true;
        else if (a == "--instructions") instructions = true;
        else if (a == "--fill-mb" && k + 1 < argc) fill_mb = std::atoll(argv[++k]);
        else {
            std::fprintf(
                stderr,
                "usage: qpbo_bench [--quick] [--runs N] [--seed S] [--only FAMILY,...]\n"
                "                  [--peer-timeout S] [--peer-budget S] [--no-callgrind] [--no-peers]\n"
                "       qpbo_bench --build-worst [--runs N] [--seed S] [--fill-mb MB]\n"
                "       qpbo_bench --instructions [--seed S]\n");
            return 2;
        }
    }
    // This mode returns before the table defaults are set, and wins if --instructions is given
    // too.
    if (build_worst) return build_worst_main(seed, runs > 0 ? runs : 10, fill_mb);
    if (instructions) {
        print_instructions(seed);
        return 0;
    }
    if (runs <= 0) runs = quick ? 3 : 5;
    // The energies from real data lie beside the binary unless told otherwise.
    if (!std::getenv("QPBO_BENCH_DATA")) {
        // Put into the environment rather than a variable so that the check for missing files here
        // and the children both find the same directory.
        const std::string dir = self_path.substr(0, self_path.find_last_of('/') + 1) + "data";
        setenv("QPBO_BENCH_DATA", dir.c_str(), 1);
    }
    // A peer stops repeating once its runs took `peer_budget` seconds (it
    // always does one), and is killed after `peer_timeout` seconds.
    if (peer_timeout <= 0) peer_timeout = quick ? 40 : 150;
    // Only a negative value means that no budget was given. An explicit 0 is passed on, and the
    // child takes it as no limit.
    if (peer_budget < 0) peer_budget = quick ? 5 : 60;
    // Probing keeps the same budget; a pass that has not ended after
    // `probe_timeout` seconds is stopped, and the longer workload after it
    // is not run.
    const int probe_timeout = quick ? 120 : 900;

    // One instance and the contenders to run on it, in that order. The order matters for probing:
    // probe5 looks at the probe1 entry just before it.
    struct Job {
        std::string family;
        int size;
        std::vector<std::string> who;
    };
    std::vector<std::string> flow = {"ours"};
    if (peers) flow.push_back("boost"), flow.push_back("lemon");
    std::vector<Job> jobs;
    // Sizes are listed in ascending order, which the prediction for the peers relies on. An empty
    // quick list, as for deblur5, leaves the family out of quick mode.
    auto sizes = [&](std::vector<int> full, std::vector<int> small) { return quick ? small : full; };
    for (int W : sizes({256, 512, 1024, 2048}, {256, 512})) jobs.push_back({"grid4", W, flow});
    for (int W : sizes({512}, {256})) jobs.push_back({"grid8", W, flow});
    for (int W : sizes({512}, {256})) jobs.push_back({"stereo", W, flow});
    jobs.push_back({"sparse", 100000, flow});
    for (int W : sizes({512, 1024}, {256})) jobs.push_back({"nonsub", W, flow});
    if (gateway_available()) {
        for (int W : sizes({512, 1024}, {512})) jobs.push_back({"grid4", W, {"gateway"}});
        for (int W : sizes({512}, {256})) jobs.push_back({"triple", W, {"gateway"}});
    }
    for (int W : sizes({128, 256}, {128})) jobs.push_back({"nonsub", W, {"probe1", "probe5", "improve"}});
    // Real data: written once by bench/stereo_energies.py (bench/run.sh).
    for (const char* fam : {"motorcycle-tl", "motorcycle-tq"})
        for (int step : sizes({1, 6, 12}, {6})) jobs.push_back({fam, step, flow});
    for (int W : sizes({256, 512}, {256})) jobs.push_back({"deblur3", W, {"probe1", "probe5"}});
    for (int W : sizes({256, 512}, {})) jobs.push_back({"deblur5", W, {"probe1", "probe5"}});

    std::vector<Entry> entries;
    std::map<std::string, double> floor_of;  // instance -> floor seconds
    // Per (family, peer): the size and solve time of its last finished
    // instance, to skip sizes that would surely time out. One doubling of W
    // has cost a push-relabel peer a factor of about 10 on these grids.
    std::map<std::string, std::pair<int, double>> peer_last;
    // `--only deblur` names deblur3 and deblur5, `--only motorcycle` both
    // motorcycle-tl and motorcycle-tq.
    const auto chosen = [&](const std::string& family) {
        // Cuts off trailing digits and then everything from a hyphen on: "deblur3" becomes
        // "deblur" and "motorcycle-tl" becomes "motorcycle". A family is chosen if either its full
        // name or this group is listed.
        std::string group = family.substr(0, family.find_last_not_of("0123456789") + 1);
        group = group.substr(0, group.find('-'));
        return only.empty() || only.find("," + family + ",") != std::string::npos ||
               only.find("," + group + ",") != std::string::npos;
    };
    for (const Job& j : jobs) {
        if (!chosen(j.family)) continue;
        const std::string inst = instance_name(j.family, j.size);
        const bool missing = j.family.compare(0, 11, "motorcycle-") == 0 &&
                             access(data_path(j.family, j.size).c_str(), R_OK) != 0;
        // Positions in `entries` of this job's results. They are indices because the vector moves
        // its elements when it grows.
        std::vector<std::size_t> mine;
        for (const std::string& w : j.who) {
            Entry en;
            en.family = j.family;
            en.size = j.size;
            en.who = w;
            if (missing) {
                // Entries for a missing file stay out of `mine`, so they take no part in the
                // comparison below and remain unchecked.
                en.full["ok"] = "0";
                en.full["msg"] = "not-run:no-file-" + data_path(j.family, j.size);
                entries.push_back(en);
                continue;
            }
            const bool peer = w == "lemon" || w == "boost";
            const bool probing = w == "probe1" || w == "probe5";
            const std::string key = j.family + "/" + w;
            // Five passes would take at least as long as the one that was stopped, so the time-out
            // of the previous entry is enough to skip this one.
            if (w == "probe5" && !mine.empty() && entries[mine.back()].who == "probe1" &&
                entries[mine.back()].full["msg"] == "timed-out") {
                en.full["ok"] = "0";
                en.full["msg"] = "not-run:one-pass-timed-out";
                mine.push_back(entries.size());
                entries.push_back(en);
                continue;
            }
            // Files of real data: `size` is a step, not a size to predict from.
            const bool from_file = j.family.compare(0, 11, "motorcycle-") == 0;
            if (peer && !from_file && peer_last.count(key)) {
                const auto& last = peer_last[key];
                const double predicted =
                    last.second < 0 ? 1e30
                                    : last.second * std::pow(10.0, std::log2(double(j.size) / last.first));
                if (predicted > peer_timeout) {
                    en.full["ok"] = "0";
                    en.full["msg"] = last.second < 0
                                         ? "not-run:timed-out-on-a-smaller-instance"
                                         : "not-run:expected-over-" + std::to_string(peer_timeout) + "s";
                    std::fprintf(stderr, "[bench] %-16s %-8s skipped (%s)\n", inst.c_str(), w.c_str(),
                                 en.full["msg"].c_str());
                    // A skipped size does not touch peer_last, so the next larger one is still
                    // predicted from the last instance that was really run.
                    mine.push_back(entries.size());
                    entries.push_back(en);
                    continue;
                }
            }
            const std::string args =
                w + " " + j.family + " " + std::to_string(j.size) + " " + std::to_string(seed) + " ";
            std::fprintf(stderr, "[bench] %-16s %-8s ...", inst.c_str(), w.c_str());
            std::fflush(stderr);
            // Applies to peers and probing; the other contenders make all the runs asked for.
            const std::string budget = peer || probing ? " --budget " + std::to_string(peer_budget) : "";
            // The limit is for the whole child process, covering the making of the instance and
            // all runs together.
            run_child(args + std::to_string(runs) + budget, en.full, "",
                      peer      ? peer_timeout
                      : probing ? probe_timeout
                                : 0);
            // A second child, one run without pairwise terms. Its memory growth is later
            // subtracted from that of the full run to separate the cost per variable from the cost
            // per term.
            if ((w == "ours" || peer) && num(en.full, "ok") != 0)
                run_child(args + "1 --unary-only", en.unary, "", peer ? peer_timeout : 0);
            std::fprintf(stderr, " solve %.1f ms (%d runs)%s\n", 1e3 * num(en.full, "solve"),
                         int(num(en.full, "runs")), num(en.full, "ok") ? "" : "  FAILED");
            if (w == "ours") floor_of[inst] = num(en.full, "floor");
            // Every failure is stored as -1, not just a time-out, and so rules out the larger
            // instances of this family for this peer.
            if (peer) peer_last[key] = {j.size, num(en.full, "ok") ? num(en.full, "total") : -1.0};
            mine.push_back(entries.size());
            entries.push_back(en);
        }
        // The flow values of the max-flow contenders must agree with each
        // other; a contender whose value differs from the others' gets no
        // times in the table.
        std::map<std::string, int> votes;
        // Counts how many finished contenders gave each value. Comparing the texts is enough, as
        // every child prints the value in the same integer format.
        for (std::size_t k : mine) {
            const Entry& en = entries[k];
            if (en.who == "ours" || en.who == "lemon" || en.who == "boost")
                if (num(en.full, "ok") != 0) ++votes[en.full.at("value")];
        }
        for (std::size_t k : mine) {
            Entry& en = entries[k];
            const bool flowish = en.who == "ours" || en.who == "lemon" || en.who == "boost";
            // For probing, improvement and the gateway this is the final verdict: their own checks
            // in the child.
            en.checked = num(en.full, "ok") != 0;
            if (flowish && en.checked) {
                // Agreement: no other finished contender has a different value.
                for (const auto& v : votes)
                    if (v.first != en.full.at("value")) en.checked = false, en.full["msg"] = "values-differ";
                // One value with a single vote means that nobody else finished. The entry stays
                // checked and keeps its times, but the table marks it as unconfirmed.
                if (votes.size() == 1 && votes.begin()->second < 2) en.full["msg"] = "alone";
            }
        }
    }

    // ------------------------------------------------------------- table
    auto best_peer = [&](const std::string& fam, int size, const char* key) {
        // 0 means that no peer has a checked result, and the ratio is then printed as a dash. The
        // minimum is taken per figure, so the best solve time and the best memory may belong to
        // different peers.
        double b = 0;
        for (const Entry& en : entries)
            if (en.family == fam && en.size == size && (en.who == "lemon" || en.who == "boost") &&
                en.checked) {
                const double v = num(en.full, key);
                if (b == 0 || v < b) b = v;
            }
        return b;
    };
    auto bytes_of = [&](const Entry& en, double& per_var, double& per_term) {
        const double n = num(en.full, "n"), m = num(en.full, "m");
        const double dn = num(en.unary, "delta"), df = num(en.full, "delta");
        // Example: growth of 6400 bytes with unary terms only and 16000 in full, for 100 variables
        // and 200 terms, gives 64 bytes per variable and (16000 - 6400) / 200 = 48 per term.
        per_var = n > 0 ? dn / n : 0;
        per_term = m > 0 ? (df - dn) / m : 0;
    };

    std::printf("Seed %llu, medians of %d runs, each contender in its own process.\n\n",
                (unsigned long long)seed, runs);
    std::printf(
        "| instance | contender | runs | build ms | solve ms | total ms | peak MB | graph MB | B/var | "
        "B/term "
        "| solve / best peer | total / best peer | graph MB / best peer | floor ms | solve / floor | value "
        "|\n");
    std::printf("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|\n");
    for (const Entry& en : entries) {
        const bool flowish = en.who == "ours" || en.who == "lemon" || en.who == "boost";
        if (!flowish) continue;
        const std::string inst = instance_name(en.family, en.size);
        const Fields& f = en.full;
        const std::string msg = f.count("msg") ? f.at("msg") : "-";
        // Unchecked entries get the reason in the last column and blanks for the figures, so that
        // no time of a doubtful result can be read as a measurement.
        if (!en.checked) {
            std::string why = msg;
            if (msg == "timed-out") why = "timed out after " + std::to_string(peer_timeout) + " s";
            if (msg.compare(0, 8, "not-run:") == 0) why = "not run: " + msg.substr(8);
            // This message is set only on entries that had finished with a value, so the lookup
            // finds one.
            if (msg == "values-differ") why = "VALUE DIFFERS: " + f.at("value");
            std::printf("| %s | %s | | | | | | | | | | | | | | %s |\n", inst.c_str(), en.who.c_str(),
                        why.c_str());
            continue;
        }
        double bv, bt;
        bytes_of(en, bv, bt);
        const double fl = floor_of.count(inst) ? floor_of[inst] : 0;
        const double ps = best_peer(en.family, en.size, "solve"), pt = best_peer(en.family, en.size, "total"),
                     pm = best_peer(en.family, en.size, "delta");
        std::printf(
            "| %s | %s | %d | %.1f | %.1f | %.1f | %.0f | %.0f | %.1f | %.1f | %s | %s | %s | %.3f | %s | %s "
            "%s |\n",
            inst.c_str(), en.who.c_str(), int(num(f, "runs")), 1e3 * num(f, "build"), 1e3 * num(f, "solve"),
            1e3 * num(f, "total"), num(f, "peak") / 1048576.0, num(f, "delta") / 1048576.0, bv, bt,
            ps > 0 ? fmt("%.3f", num(f, "solve") / ps).c_str() : "—",
            pt > 0 ? fmt("%.3f", num(f, "total") / pt).c_str() : "—",
            pm > 0 ? fmt("%.3f", num(f, "delta") / pm).c_str() : "—", 1e3 * fl,
            fl > 0 ? fmt("%.1f", num(f, "solve") / fl).c_str() : "—", f.at("value").c_str(),
            msg == "alone" ? "(unchecked: no other contender)" : "agrees");
    }

    // Probing, improvement and the gateway.
    bool header = false;
    for (const Entry& en : entries) {
        if (en.who != "probe1" && en.who != "probe5" && en.who != "improve") continue;
        if (!header) {
            std::printf(
                "\n| instance | workload | runs | build ms | solve+weak ms | move ms | total ms | move / "
                "solve+weak | graph MB "
                "| variables | open after solve | result | check |\n");
            std::printf("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|---|\n");
            header = true;
        }
        const Fields& f = en.full;
        const std::string wl = en.who == "improve"  ? "improve from 0"
                               : en.who == "probe1" ? "probe, 1 pass"
                                                    : "probe, <= 5 passes";
        const std::string inst = instance_name(en.family, en.size);
        // e0 is present exactly when a child printed its result. Without it the run timed out,
        // crashed or was skipped; with it the figures are shown even if a check failed, and the
        // last column says so.
        if (!f.count("e0")) {
            const std::string msg = f.count("msg") ? f.at("msg") : "-";
            std::string why = msg == "timed-out" ? "timed out after " + std::to_string(probe_timeout) + " s"
                              : msg.compare(0, 8, "not-run:") == 0 ? "not run: " + msg.substr(8)
                                                                   : "FAILED " + msg;
            std::printf("| %s | %s | | | | | | | | | | | %s |\n", inst.c_str(), wl.c_str(), why.c_str());
            continue;
        }
        // e2 is in nanoseconds and is part of the solve time; the rest is the move time. A solve
        // of 0.5 s with e2 = 200000000 gives 0.2 s and 0.3 s, a ratio of 1.5.
        const double sw = num(f, "e2") * 1e-9;
        const long long n = (long long)num(f, "n");
        std::string res;
        // The same fields carry different things: for improvement e1 and e3 are the energies
        // before and after, for probing the open variables and the size of the final graph.
        if (en.who == "improve") res = "energy " + f.at("e1") + " -> " + f.at("e3");
        else
            res = "open " + f.at("e1") + " (labelled " + std::to_string(n - (long long)num(f, "e1")) +
                  "), final graph " + f.at("e3") + " vars";
        std::printf(
            "| %s | %s | %d | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %lld | %s (labelled %lld) | %s | %s "
            "|\n",
            inst.c_str(), wl.c_str(), int(num(f, "runs")), 1e3 * num(f, "build"), 1e3 * sw,
            1e3 * (num(f, "solve") - sw), 1e3 * num(f, "total"), sw > 0 ? (num(f, "solve") - sw) / sw : 0.0,
            num(f, "delta") / 1048576.0, n, f.at("e0").c_str(), n - (long long)num(f, "e0"), res.c_str(),
            en.checked ? "ok" : ("FAILED " + f.at("msg")).c_str());
    }
    header = false;
    for (const Entry& en : entries) {
        if (en.who != "gateway") continue;
        if (!header) {
            std::printf(
                "\n| instance | through the gateway | call ms | of which solve ms | build = call - solve ms "
                "| graph MB | variables | unlabelled | check |\n");
            std::printf("|---|---|--:|--:|--:|--:|--:|--:|---|\n");
            header = true;
        }
        const Fields& f = en.full;
        // With triple terms run_gateway has no separate solve time and books the whole call as
        // build, so both columns get a dash and only the call time is shown.
        const bool has_solve = num(f, "solve") > 0;
        std::printf("| %s | mexFunction | %.1f | %s | %s | %.1f | %s | %s | %s |\n",
                    instance_name(en.family, en.size).c_str(), 1e3 * num(f, "total"),
                    has_solve ? fmt("%.1f", 1e3 * num(f, "solve")).c_str() : "—",
                    has_solve ? fmt("%.1f", 1e3 * num(f, "build")).c_str() : "—", num(f, "delta") / 1048576.0,
                    f.at("e1").c_str(), f.at("e0").c_str(),
                    en.checked ? "ok" : ("FAILED " + f.at("msg")).c_str());
    }

    // ---------------------------------------------------------- summary
    std::printf("\nSummary for our solver\n\n");
    // Returns null unless the entry exists and passed its checks. Each summary line is printed
    // only if all it needs is there, so the choice of mode and families decides which lines
    // appear. The pointers hold because `entries` no longer grows.
    auto find = [&](const std::string& fam, int size, const std::string& who) -> const Entry* {
        for (const Entry& en : entries)
            if (en.family == fam && en.size == size && en.who == who && en.checked) return &en;
        return nullptr;
    };
    const Entry* g1 = find("grid4", 1024, "ours");
    const Entry* g2 = find("grid4", 2048, "ours");
    // Doubling W gives four times the variables, so a growth near 4 is proportional to the size.
    if (g1 && g2)
        std::printf("- grid4 growth, solve time W=2048 / W=1024: %.2f (target <= 4.5)\n",
                    num(g2->full, "solve") / num(g1->full, "solve"));
    // The nonsub instance is solved on the doubled network, with two nodes for each variable of
    // the grid4 instance of the same width.
    for (int W : {512, 1024}) {
        const Entry* ns = find("nonsub", W, "ours");
        const Entry* g = find("grid4", W, "ours");
        if (ns && g)
            std::printf("- nonsub / grid4 solve time at W=%d: %.2f (target <= 2)\n", W,
                        num(ns->full, "solve") / num(g->full, "solve"));
    }
    for (int W : {512, 1024}) {
        // Both figures from the gateway's own process: the call, and a
        // direct Solve of the same energy next to it.
        const Entry* gw = find("grid4", W, "gateway");
        // The test also keeps the division below away from a zero solve time.
        if (gw && num(gw->full, "solve") > 0)
            std::printf(
                "- grid4 W=%d through the gateway: building %.1f ms against a solve of %.1f ms: %.2f "
                "(target <= 1)\n",
                W, 1e3 * num(gw->full, "build"), 1e3 * num(gw->full, "solve"),
                num(gw->full, "build") / num(gw->full, "solve"));
    }
    if (callgrind && (only.empty() || only.find(",grid4,") != std::string::npos)) {
        std::fflush(stdout);  // the tables so far, before the progress lines on a shared stream
        print_instructions(seed);
    }
    // Failed or skipped contenders show up in the tables and the progress lines, not in the exit
    // status.
    return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    char buf[4096];
    // readlink does not add a terminating zero, so the string is built from the returned length.
    // If the link cannot be read, the name the program was called by is used.
    const ssize_t len = readlink("/proc/self/exe", buf, sizeof buf - 1);
    bench::self_path = len > 0 ? std::string(buf, std::size_t(len)) : std::string(argv[0]);
    // --child is recognised only as the first argument, because child_main reads its operands from
    // fixed positions after it.
    if (argc > 1 && !std::strcmp(argv[1], "--child")) return bench::child_main(argc, argv);
    return bench::driver_main(argc, argv);
}
