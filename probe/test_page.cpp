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

// "label:     value", wrapped between words so that no line is longer than
// `columns`; the lines after the first are indented under the value. A word
// longer than a line (a long port path) is cut where the line ends.
void addFact(std::vector<std::uint8_t>* page, const std::string& label, const std::string& value, int columns) {
    const std::size_t width = static_cast<std::size_t>(columns);
    if (label.size() + value.size() <= width) {  // as it stands, its spacing kept
        addLine(page, label + value);
        return;
    }
    const std::string indent(label.size(), ' ');
    std::string line = label;
    bool lineHasWord = false;
    std::size_t at = 0;
    while (at < value.size()) {
        if (value[at] == ' ') {
            ++at;
            continue;
        }
        std::size_t end = value.find(' ', at);
        if (end == std::string::npos) end = value.size();
        std::string word = value.substr(at, end - at);
        at = end;
        while (!word.empty()) {
            const std::size_t used = line.size() + (lineHasWord ? 1 : 0);
            const std::size_t room = used < width ? width - used : 0;
            if (word.size() <= room) {
                line += (lineHasWord ? " " : "") + word;
                lineHasWord = true;
                break;
            }
            if (lineHasWord) {  // the word goes to the next line
                addLine(page, line);
                line = indent;
                lineHasWord = false;
                continue;
            }
            line += word.substr(0, room);  // longer than a whole line: cut
            word.erase(0, room);
            addLine(page, line);
            line = indent;
        }
    }
    if (lineHasWord || line.size() == label.size()) addLine(page, line);
}

}  // namespace

int columnsForPaper(int paperMm) { return paperMm == 58 ? 32 : 48; }

std::vector<std::uint8_t> buildTestPage(const TestPageFacts& facts, int columns) {
    std::vector<std::uint8_t> page;
    add(&page, {0x1B, 0x40});        // ESC @: initialise
    add(&page, {0x1B, 0x61, 0x01});  // ESC a 1: centred
    add(&page, {0x1B, 0x45, 0x01});  // ESC E 1: bold
    addLine(&page, "tessvik-probe test page");
    add(&page, {0x1B, 0x45, 0x00});
    addLine(&page, "version " + facts.version);
    add(&page, {0x1B, 0x61, 0x00});  // left
    addLine(&page, "");
    addFact(&page, "port:      ", facts.port, columns);
    addFact(&page, "settings:  ", facts.settings, columns);
    addFact(&page, "serial no: ", facts.serialNumber, columns);
    addFact(&page, "firmware:  ", facts.firmwareVersion, columns);
    addFact(&page, "status:    ", facts.status, columns);
    addFact(&page, "printed:   ", facts.dateTime, columns);
    addLine(&page, "");
    // The ruler: tens above, units below, as long as a line.
    std::string tens, units;
    for (int c = 1; c <= columns; ++c) {
        tens += c % 10 == 0 ? static_cast<char>('0' + (c / 10) % 10) : ' ';
        units += static_cast<char>('0' + c % 10);
    }
    addLine(&page, tens);
    addLine(&page, units);
    std::string chars;
    for (int c = 0x20; c < 0x7F; ++c) chars += static_cast<char>(c);
    for (std::size_t at = 0; at < chars.size(); at += static_cast<std::size_t>(columns))
        addLine(&page, chars.substr(at, static_cast<std::size_t>(columns)));
    addLine(&page, "");
    add(&page, {0x1B, 0x64, 0x04});  // ESC d 4: feed four lines past the cutter
    add(&page, {0x1D, 0x56, 0x01});  // GS V 1: partial cut
    return page;
}

}  // namespace probe
