/*
 * Assembles the page as one byte vector, commands and text in print order, and sends nothing
 * itself. Printer modes last until changed, so bold is ended after the title and centring after
 * the version line, and the opening reset drops modes left by an earlier job.
 */
#include "test_page.h"

namespace probe {

namespace {

void add(std::vector<std::uint8_t>* page, std::initializer_list<std::uint8_t> bytes) {
    page->insert(page->end(), bytes.begin(), bytes.end());
}

void addLine(std::vector<std::uint8_t>* page, const std::string& text) {
    for (unsigned char c : text) page->push_back(c >= 0x20 && c < 0x7F ? c : '?');
    page->push_back('\n');
}

}  // namespace

std::vector<std::uint8_t> buildTestPage(const TestPageFacts& facts) {
    std::vector<std::uint8_t> page;
    add(&page, {0x1B, 0x40});        // ESC @: initialise
    add(&page, {0x1B, 0x61, 0x01});  // ESC a 1: centred
    add(&page, {0x1B, 0x45, 0x01});  // ESC E 1: bold
    addLine(&page, "tessvik-probe test page");
    add(&page, {0x1B, 0x45, 0x00});
    addLine(&page, "version " + facts.version);
    add(&page, {0x1B, 0x61, 0x00});  // left
    addLine(&page, "");
    addLine(&page, "port:      " + facts.port);
    addLine(&page, "settings:  " + facts.settings);
    addLine(&page, "serial no: " + facts.serialNumber);
    addLine(&page, "firmware:  " + facts.firmwareVersion);
    addLine(&page, "status:    " + facts.status);
    addLine(&page, "printed:   " + facts.dateTime);
    addLine(&page, "");
    addLine(&page, "         1         2         3         4        ");
    addLine(&page, "123456789012345678901234567890123456789012345678");
    std::string chars;
    // 0x20 to 0x7E is 95 characters: 48 fill the first line, 47 go on the second.
    for (int c = 0x20; c < 0x7F; ++c) chars += static_cast<char>(c);
    addLine(&page, chars.substr(0, 48));
    addLine(&page, chars.substr(48));
    addLine(&page, "");
    add(&page, {0x1B, 0x64, 0x04});  // ESC d 4: feed four lines past the cutter
    add(&page, {0x1D, 0x56, 0x01});  // GS V 1: partial cut
    return page;
}

}  // namespace probe
