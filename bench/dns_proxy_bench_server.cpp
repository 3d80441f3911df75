// Runs the DNS proxy alone, for load runs: dns_proxy_bench_server HOST PORT UPSTREAM UPSTREAM_PORT BLOCKLIST_FILE
// [THREADS]. Serves until SIGINT or SIGTERM; prints "ready" once it listens.
#include "enforcement/dns/dns_proxy.h"

#include <csignal>
#include <fstream>
#include <iostream>

using namespace brisvane;

int main(int argc, char** argv) {
    if (argc < 6) {
        std::cerr << "usage: " << argv[0] << " HOST PORT UPSTREAM UPSTREAM_PORT BLOCKLIST_FILE [THREADS]\n";
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr); // serving threads inherit the mask; main waits below

    std::vector<std::string> patterns;
    std::ifstream in(argv[5]);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) patterns.push_back(line);

    DnsProxyOptions options;
    options.host = argv[1];
    options.port = std::uint16_t(std::stoi(argv[2]));
    options.upstream_port = std::uint16_t(std::stoi(argv[4]));
    if (argc > 6) options.threads = std::size_t(std::stoi(argv[6]));
    DnsProxy proxy(patterns, {argv[3]}, false, options);
    proxy.start();
    std::cout << "ready " << patterns.size() << " patterns" << std::endl;
    int sig = 0;
    sigwait(&signals, &sig);
    proxy.stop();
    return 0;
}
