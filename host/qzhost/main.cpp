/* qzhost -c FILE: runs the modules of a configuration until SIGINT or SIGTERM. */
#include "qz/host.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

void usage()
{
    fprintf(stderr, "usage: qzhost -c FILE\n");
}

}  // namespace

int main(int argc, char **argv)
{
    const char *config = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-c") == 0 && i + 1 < argc) {
            config = argv[++i];
        } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    if (config == nullptr) {
        usage();
        return 2;
    }
    // A peer that goes away must not end the process; writes report EPIPE instead.
    signal(SIGPIPE, SIG_IGN);

    qzhost_t *host = qzhost_new();
    if (host == nullptr)
        return 1;
    char err[4096] = "";
    if (qzhost_load_config_file(host, config, err, sizeof(err)) != 0 || qzhost_start(host, err, sizeof(err)) != 0) {
        fprintf(stderr, "qzhost: %s\n", err);
        qzhost_free(host);
        return 1;
    }
    qzhost_run(host);
    qzhost_stop(host);
    qzhost_free(host);
    return 0;
}
