// Times the cue file step alone, in one process, so that a few ms show
// above the noise of a whole run: writeCueFile replacing an earlier cue
// file against the way the program wrote it before, truncating the earlier
// file in place (fopen "wb", four fwrite, fclose). The two alternate round
// by round, each onto its own earlier file, written and flushed to disk
// just before (as a result from an earlier session would be).
//
// Usage: cue_file_replacement_cost FOLDER [M] [ROUNDS]
//   M values per series (default 2,000,000: a 32 MB cue file), ROUNDS
//   (default 41). Prints the median time of each and the median of the
//   differences within a round.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_median.h"
#include "vannorel/files/signal_files.h"

using namespace vannorel;

namespace {

double seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

void writeEarlierFile(const std::string& path, const std::vector<char>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0) {
        std::perror(path.c_str());
        std::exit(2);
    }
}

bool truncateInPlace(const char* path, const CueSeries& s) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    const auto n = static_cast<std::size_t>(s.M);
    const bool written = std::fwrite(s.ild, sizeof(float), n, f) == n && std::fwrite(s.itd, sizeof(float), n, f) == n &&
                         std::fwrite(s.ic, sizeof(float), n, f) == n && std::fwrite(s.power, sizeof(float), n, f) == n;
    return std::fclose(f) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [M] [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const std::int64_t M = argc > 2 ? std::atoll(argv[2]) : 2000000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 41;
    std::vector<float> values(static_cast<std::size_t>(4 * M));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1000) * 0.25f;
    const CueSeries series{values.data(), values.data() + M, values.data() + 2 * M, values.data() + 3 * M, M};
    const std::vector<char> earlier(static_cast<std::size_t>(16 * M), 'e');
    const std::string truncated = folder + "/truncated.cue", replaced = folder + "/replaced.cue";

    std::vector<double> before, after, difference;
    for (int round = 0; round < rounds; ++round) {
        writeEarlierFile(truncated, earlier);
        writeEarlierFile(replaced, earlier);
        double tb = 0, ta = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool truncateTurn = (round + turn) % 2 == 0;
            const double start = seconds();
            const bool ok = truncateTurn ? truncateInPlace(truncated.c_str(), series)
                                         : writeCueFile(replaced.c_str(), series) == FileStatus::ok;
            const double elapsed = seconds() - start;
            if (!ok) {
                std::fprintf(stderr, "write failed\n");
                return 1;
            }
            (truncateTurn ? tb : ta) = elapsed;
        }
        before.push_back(tb);
        after.push_back(ta);
        difference.push_back(ta - tb);
    }
    std::remove(truncated.c_str());
    std::remove(replaced.c_str());
    std::printf("cue file of %lld bytes onto an earlier one, medians of %d alternating rounds:\n",
                static_cast<long long>(16 * M), rounds);
    std::printf("  truncated in place %.4f s   replaced %.4f s   replaced - truncated within a round %+.4f s\n",
                median(before), median(after), median(difference));
    return 0;
}
