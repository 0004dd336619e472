// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for the scanning of /proc text that p_handler's lookup
// does (proc_scan.h): arbitrary bytes, handed over in chunks of a size that
// the input chooses, read for every number or for those of the "NSpid:" line.
// The numbers visited must be those of a plain reference parse, in order; the
// NSpid fields picked from them must be the reference's; and the decimal
// writer must write what std::to_string writes.
//
// The first byte of an input is the choice: bit 0 the key ("NSpid:", or none
// when clear), bits 1-2 the NSpid field wanted (0 to 3), bits 3-7 the size
// of the chunks (1 + 8 * n bytes).  The rest is the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "proc_scan.h"

namespace {

using Numbers = std::vector<std::int64_t>;

// The runs of digits in text, each held at proc_scan::number_cap.
Numbers digit_runs(std::string_view text)
{
    Numbers numbers;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] < '0' || text[at] > '9') {
            ++at;
            continue;
        }
        std::int64_t value = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
            value = std::min(proc_scan::number_cap, value * 10 + (text[at] - '0'));
        numbers.push_back(value);
    }
    return numbers;
}

// The numbers a scan must visit: all of text's, or with a key, those after
// the key on the first line that starts with it.
Numbers reference(std::string_view text, const char *key)
{
    if (key == nullptr)
        return digit_runs(text);
    const std::string_view prefix(key);
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        if (line.substr(0, prefix.size()) == prefix)
            return digit_runs(line.substr(prefix.size()));
        start = end + 1;
    }
    return {};
}

[[noreturn]] void fail(const char *what, std::int64_t got, std::int64_t expected)
{
    std::fprintf(stderr, "proc_scan_fuzz: %s: got %lld, expected %lld\n", what,
                 static_cast<long long>(got), static_cast<long long>(expected));
    std::abort();
}

void check_decimal(std::int64_t value)
{
    char digits[24];
    const std::string expected = std::to_string(value);
    if (std::strcmp(proc_scan::decimal(value, digits), expected.c_str()) != 0)
        fail("decimal", value, value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const unsigned choice = data[0];
    const char *const key = (choice & 1U) != 0 ? "NSpid:" : nullptr;
    const int want = static_cast<int>((choice >> 1U) & 3U);
    const std::size_t chunk = 1 + 8 * (choice >> 3U);
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);

    // Fed as p_handler's reads feed it: chunk by chunk until the scan says
    // that nothing more is to come, then the end of the text.
    Numbers seen;
    proc_scan::Scan scan = proc_scan::start(key);
    proc_scan::Nspid ids = proc_scan::nspid(want);
    const auto visit = [&](std::int64_t number) {
        seen.push_back(number);
        proc_scan::note(ids, number);
    };
    bool more = true;
    for (std::size_t at = 0; more && at < text.size(); at += chunk)
        more = proc_scan::feed(scan, text.data() + at, std::min(chunk, text.size() - at), visit);
    if (more)
        proc_scan::finish(scan, visit);

    const Numbers expected = reference(text, key);
    if (seen.size() != expected.size())
        fail("count of numbers", static_cast<std::int64_t>(seen.size()),
             static_cast<std::int64_t>(expected.size()));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] != expected[i])
            fail("number", seen[i], expected[i]);
        check_decimal(seen[i]);
    }
    if (ids.count != static_cast<int>(expected.size()))
        fail("NSpid fields", ids.count, static_cast<std::int64_t>(expected.size()));
    if (ids.last != (expected.empty() ? -1 : expected.back()))
        fail("last NSpid field", ids.last, expected.empty() ? -1 : expected.back());
    const std::int64_t wanted = want < static_cast<int>(expected.size()) ? expected[want] : 0;
    if (ids.wanted != wanted)
        fail("wanted NSpid field", ids.wanted, wanted);

    // The writer on any value that is not negative, taken from the text.
    std::uint64_t bits = 0;
    std::memcpy(&bits, text.data(), std::min(sizeof bits, text.size()));
    check_decimal(static_cast<std::int64_t>(bits >> 1U));
    return 0;
}
