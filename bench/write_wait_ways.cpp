// Four ways a write can wait for room on a pty, side by side: a job of
// 4 MiB to a pty whose reader drains it as fast as it can (READ_BYTES a
// read, 4500 by default), ROUNDS rounds (8), the order rotating. Prints for
// each way the median time of a job, the writer's CPU time and how often
// write(2) refused with EAGAIN (and how often right after poll() had said
// writable). See docs/performance.md, item 2.
//
//   g++ -O2 -std=c++17 -pthread bench/write_wait_ways.cpp -o write_wait_ways -lutil
//   READ_BYTES=4500 ./write_wait_ways [ROUNDS]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

struct Counts {
    long refused = 0;             // EAGAIN
    long refusedAfterReady = 0;   // EAGAIN right after poll() said writable
};

double threadCpuMs() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// poll() for POLLOUT (at most 50 ms), pausing `pauseMs` after a refusal that
// followed "writable": the library's loop before, and with 0 the busy form.
void pollLoop(int fd, const char* data, size_t size, int pauseMs, Counts* c) {
    size_t done = 0;
    bool ready = false;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        ++c->refused;
        if (ready) {
            ++c->refusedAfterReady;
            if (pauseMs) poll(nullptr, 0, pauseMs);
        }
        pollfd p{fd, POLLOUT, 0};
        ready = poll(&p, 1, 50) > 0;
    }
}

// An edge-triggered epoll entry (at most 50 ms a wait): the library's loop now.
void epollLoop(int fd, const char* data, size_t size, Counts* c) {
    int ep = -1;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        ++c->refused;
        if (ep < 0) {
            ep = epoll_create1(EPOLL_CLOEXEC);
            epoll_event watch{};
            watch.events = EPOLLOUT | EPOLLET;
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &watch);
        }
        epoll_event woken{};
        epoll_wait(ep, &woken, 1, 50);
    }
    if (ep >= 0) close(ep);
}

void blockingLoop(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n > 0) done += static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const size_t size = 4u << 20;
    const std::vector<char> data(size, 'x');
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 8;
    const size_t readBytes = getenv("READ_BYTES") ? std::strtoul(getenv("READ_BYTES"), nullptr, 10) : 4500;
    const char* names[4] = {"poll() + 5 ms pause", "edge-triggered epoll", "blocking write(2)", "poll(), no pause"};
    std::vector<double> times[4], cpu[4];
    Counts counts[4];
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 4; ++k) {
            const int way = (k + r) % 4;
            int master = -1, slave = -1;
            if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 1;
            termios t{};
            tcgetattr(slave, &t);
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
            std::atomic<size_t> got{0};
            std::thread reader([&] {
                std::vector<char> buffer(readBytes);
                while (got < size) {
                    const ssize_t n = read(master, buffer.data(), buffer.size());
                    if (n <= 0) break;
                    got += static_cast<size_t>(n);
                }
            });
            if (way != 2) fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
            const double cpu0 = threadCpuMs();
            const auto start = std::chrono::steady_clock::now();
            switch (way) {
                case 0: pollLoop(slave, data.data(), size, 5, &counts[way]); break;
                case 1: epollLoop(slave, data.data(), size, &counts[way]); break;
                case 2: blockingLoop(slave, data.data(), size); break;
                default: pollLoop(slave, data.data(), size, 0, &counts[way]); break;
            }
            reader.join();
            times[way].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            cpu[way].push_back(threadCpuMs() - cpu0);
            close(slave);
            close(master);
        }
    }
    for (int way = 0; way < 4; ++way) {
        std::sort(times[way].begin(), times[way].end());
        std::sort(cpu[way].begin(), cpu[way].end());
        std::printf("%-22s job %8.1f ms  writer CPU %6.1f ms  EAGAIN a job %6.1f (after \"writable\" %6.1f)\n",
                    names[way], times[way][times[way].size() / 2], cpu[way][cpu[way].size() / 2],
                    static_cast<double>(counts[way].refused) / rounds,
                    static_cast<double>(counts[way].refusedAfterReady) / rounds);
    }
}
