// Program entry of the zudaZezede daemon.
#include <cstdio>
#include <cstring>

// Prints the usage and returns 0 when --help or -h stands anywhere among the arguments; otherwise
// writes one line to stderr and returns 1.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: zudaZezede [--home DIR]\n"
                        "Unattended road video recorder: ring recording of USB cameras.\n");
            return 0;
        }
    }
    std::fprintf(stderr, "zudaZezede: the service host is not built yet\n");
    return 1;
}
