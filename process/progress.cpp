// The progress meter: console output of its own, on standard error.
#include "progress.h"

#include <chrono>
#include <cstdio>

#include "dovekite.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(250);

struct Meter {
    bool active;
    const char* label; // what is counted, before the figures
    HANDLE out;
    unsigned long long total;
    unsigned long long first; // what was done before the meter started
    Clock::time_point start;
    Clock::time_point last_draw;
};

Meter meter{};

// Byte counts in binary units, to one decimal.
void format_bytes(char* out, std::size_t size, double bytes)
{
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int unit = 0;
    while (bytes >= 1024.0 && unit < 5) {
        bytes /= 1024.0;
        ++unit;
    }
    std::snprintf(out, size, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
}

void write_line(const char* text, int length)
{
    DWORD written = 0;
    if (length > 0)
        WriteFile(meter.out, text, static_cast<DWORD>(length), &written, nullptr);
}

double seconds_since_start(Clock::time_point now)
{
    return std::chrono::duration<double>(now - meter.start).count();
}

// Bytes a second since the meter started, of those that moved since then.
double rate_after(unsigned long long done, double elapsed)
{
    return elapsed > 0 ? static_cast<double>(done - meter.first) / elapsed : 0.0;
}

void draw(unsigned long long done, Clock::time_point now)
{
    const double elapsed = seconds_since_start(now);
    const double rate = rate_after(done, elapsed);
    char moved[32], whole[32], speed[32], line[160];
    format_bytes(moved, sizeof moved, static_cast<double>(done));
    format_bytes(speed, sizeof speed, rate);
    int length;
    if (meter.total != 0) {
        format_bytes(whole, sizeof whole, static_cast<double>(meter.total));
        const double percent = 100.0 * static_cast<double>(done) / static_cast<double>(meter.total);
        const long long left =
            rate > 0 ? static_cast<long long>(static_cast<double>(meter.total - done) / rate + 0.5) : -1;
        char eta[32] = "--:--";
        if (left >= 0)
            std::snprintf(eta, sizeof eta, "%lld:%02lld:%02lld", left / 3600, left / 60 % 60, left % 60);
        length = std::snprintf(line, sizeof line, "\r%s%s / %s  %5.1f%%  %s/s  ETA %s   ", meter.label, moved, whole,
                               percent, speed, eta);
    } else {
        length = std::snprintf(line, sizeof line, "\r%s%s  %s/s   ", meter.label, moved, speed);
    }
    write_line(line, length);
}

void start(const char* label, unsigned long long total, unsigned long long done)
{
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD console_mode = 0;
    meter.active = err != nullptr && err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &console_mode);
    if (!meter.active)
        return;
    meter.out = err;
    meter.label = label;
    meter.total = total;
    meter.first = done;
    meter.start = Clock::now();
    meter.last_draw = meter.start;
    draw(done, meter.start);
}

} // namespace

void progress_start(unsigned long long total, unsigned long long done) { start("", total, done); }

void progress_start_verification(unsigned long long total) { start("verified ", total, 0); }

void progress_update(unsigned long long done)
{
    if (!meter.active)
        return;
    const Clock::time_point now = Clock::now();
    if (now - meter.last_draw < REDRAW_INTERVAL)
        return;
    meter.last_draw = now;
    draw(done, now);
}

void progress_finish(unsigned long long done)
{
    if (!meter.active)
        return;
    const Clock::time_point now = Clock::now();
    draw(done, now);
    const double elapsed = seconds_since_start(now);
    char moved[32], speed[32], summary[128], line[160];
    format_bytes(moved, sizeof moved, static_cast<double>(done));
    format_bytes(speed, sizeof speed, rate_after(done, elapsed));
    std::snprintf(summary, sizeof summary, "%s%s (%llu bytes) in %.1f s, average %s/s", meter.label, moved, done,
                  elapsed, speed);
    // Padded to cover whatever the last redraw left on the line.
    write_line(line, std::snprintf(line, sizeof line, "\r%-78s\n", summary));
    meter.active = false;
}

void progress_interrupt()
{
    if (!meter.active)
        return;
    write_line("\n", 1);
    meter.active = false;
}
