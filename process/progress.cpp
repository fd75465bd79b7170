// The progress meter: console output of its own, on standard error.
#include "progress.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <string>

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
unsigned long long furthest = 0;

void note_position(unsigned long long done)
{
    if (done > furthest)
        furthest = done;
}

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

void write_text(const std::string& text)
{
    DWORD written = 0;
    if (!text.empty())
        WriteFile(meter.out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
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

// What a line may hold: one column less than the terminal, so the cursor
// never reaches its edge and the line never wraps.
std::size_t room()
{
    const int columns = console_columns(meter.out);
    return columns > 1 ? static_cast<std::size_t>(columns - 1) : 1;
}

// The first of `forms` (fullest first) that fits, cut to fit if none does,
// drawn over the line from its start and padded to cover what was there.
void draw_line(std::initializer_list<std::string> forms, const char* end)
{
    const std::size_t width = room();
    std::string line = *(forms.end() - 1);
    for (const auto& form : forms)
        if (form.size() <= width) {
            line = form;
            break;
        }
    line.resize(width, ' ');
    write_text("\r" + line + end);
}

std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...)
{
    char text[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The fields, dropped least useful first as the terminal narrows: the
// rate, the whole size, the time left, the percentage.
void draw(unsigned long long done, Clock::time_point now)
{
    const double elapsed = seconds_since_start(now);
    const double rate = rate_after(done, elapsed);
    char moved[32], whole[32], speed[32];
    format_bytes(moved, sizeof moved, static_cast<double>(done));
    format_bytes(speed, sizeof speed, rate);
    const std::string label = meter.label;
    if (meter.total == 0) {
        draw_line({label + moved + "  " + speed + "/s", label + moved}, "");
        return;
    }
    format_bytes(whole, sizeof whole, static_cast<double>(meter.total));
    const double percent = 100.0 * static_cast<double>(done) / static_cast<double>(meter.total);
    const long long left = rate > 0 ? static_cast<long long>(static_cast<double>(meter.total - done) / rate + 0.5) : -1;
    const std::string eta = left >= 0 ? printed("%lld:%02lld:%02lld", left / 3600, left / 60 % 60, left % 60) : "--:--";
    const std::string share = printed("%5.1f%%", percent);
    draw_line({label + moved + " / " + whole + "  " + share + "  " + speed + "/s  ETA " + eta,
               label + moved + " / " + whole + "  " + share + "  ETA " + eta, label + moved + "  " + share + "  ETA " + eta,
               label + moved + "  " + share, label + moved},
              "");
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
    note_position(done);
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
    note_position(done);
    if (!meter.active)
        return;
    const Clock::time_point now = Clock::now();
    draw(done, now);
    const double elapsed = seconds_since_start(now);
    char moved[32], speed[32];
    format_bytes(moved, sizeof moved, static_cast<double>(done));
    format_bytes(speed, sizeof speed, rate_after(done, elapsed));
    const std::string label = meter.label;
    const std::string took = printed(" in %.1f s", elapsed);
    const std::string exact = printed(" (%llu bytes)", done);
    if (meter.first > 0 && done >= meter.first) {
        // A resumed transfer: what was verified, and what was sent and how
        // fast, each named; the rate is of what was sent alone.
        char verified[32], sent[32];
        format_bytes(verified, sizeof verified, static_cast<double>(meter.first));
        format_bytes(sent, sizeof sent, static_cast<double>(done - meter.first));
        const std::string parts = std::string(": ") + verified + " verified, " + sent + " sent";
        draw_line({label + moved + exact + parts + took + " at " + speed + "/s", label + moved + parts + took + " at " +
                   speed + "/s", label + moved + parts + took, label + moved + parts, label + moved},
                  "\n");
        meter.active = false;
        return;
    }
    draw_line({label + moved + exact + took + ", average " + speed + "/s", label + moved + took + ", average " + speed + "/s",
               label + moved + took, label + moved},
              "\n");
    meter.active = false;
}

unsigned long long progress_furthest() { return furthest; }

void progress_interrupt()
{
    if (!meter.active)
        return;
    write_text("\n");
    meter.active = false;
}
