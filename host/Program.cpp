// Program entry of the zudaZezede daemon.
#include "ServiceHost.h"

int main(int argc, char** argv) {
    return zz::RunServiceHost(argc, argv);
}
