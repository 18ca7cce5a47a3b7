// SPDX-License-Identifier: MIT
// Runs a fuzz target once on each file given, or on each file of each folder given, so that
// the corpus, crashes found included, is replayed by the ordinary tests.
#include "fuzz.h"

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int replay_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        (void)fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return 1;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    int failed = 0, inputs = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) {
            DIR *dir = opendir(argv[i]);
            if (dir == nullptr) {
                failed = 1;
                continue;
            }
            while (struct dirent *e = readdir(dir)) {
                if (e->d_name[0] == '.')
                    continue;
                failed |= replay_file(std::string(argv[i]) + "/" + e->d_name);
                inputs++;
            }
            closedir(dir);
        } else {
            failed |= replay_file(argv[i]);
            inputs++;
        }
    }
    printf("replay: %d inputs\n", inputs);
    return failed != 0 || inputs == 0;
}
