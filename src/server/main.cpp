#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("voskarn-server %s\n", VOSKARN_VERSION);
        return 0;
    }
    std::fprintf(stderr, "voskarn-server: not yet available\n");
    return 1;
}
