// The fake platform's in-memory registry.
#include "fake_internal.h"

#include "platform/stream_timeouts.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fake {

using namespace internal;

// ---------------------------------------------------------------- registry

bool FakePlatform::openKey(RegKey parent, const char* subKey, RegKey* key) {
    // Held until the call returns, so the key lookup, the fault decision and the recorded line
    // belong to one call even when threads overlap.
    std::lock_guard<std::mutex> guard(state_);
    // Asked once per call, before the key or path is looked at, so a call that would fail anyway
    // still goes through the fault check.
    const bool fail = faulty(Op::OpenKey);
    const std::string head = "regopen " + keyName(parent) + " " + subKey + " -> ";
    RegNode* node = nullptr;
    // The machine root needs no entry in keys_; another parent has to be a live key, or node stays
    // null and the open fails below.
    if (parent == tessvik::platform::kLocalMachine) {
        node = &root_;
    } else if (KeyInfo* info = liveKey(parent, "regopen")) {
        node = info->node;
    }
    // Descends one level per path part. If the second of three parts is missing, node becomes null
    // and the third is not looked up.
    for (std::string_view level : splitPath(subKey)) {
        if (!node) break;
        node = node->child(level);
    }
    if (fail || !node) {
        record(head + "fail");
        noteFailure(kGeneralFailure);
        return false;
    }
    // Opening the same node twice gives two numbers, so each open needs its own close.
    const RegKey opened = nextKey_++;
    keys_[opened] = KeyInfo{node, subKey};
    *key = opened;
    record(head + keyName(opened));
    return true;
}

bool FakePlatform::subkeyCount(RegKey key, std::uint32_t* count) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::SubkeyCount);
    KeyInfo* info = liveKey(key, "regcount");
    const std::string head = "regcount " + keyName(key) + " -> ";
    if (!info || fail) {
        record(head + "fail");
        noteFailure(kGeneralFailure);
        return false;
    }
    *count = static_cast<std::uint32_t>(info->node->children.size());
    record(head + std::to_string(*count));
    return true;
}

bool FakePlatform::enumSubkey(RegKey key, std::uint32_t index, char* name, std::size_t capacity) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::EnumSubkey);
    KeyInfo* info = liveKey(key, "regenum");
    const std::string head = "regenum " + keyName(key) + " " + std::to_string(index) + " -> ";
    // The order matters: info is tested before it is used, and index before it selects a child.
    // The extra 1 is for the terminating NUL, so a name of 7 characters needs a capacity of 8.
    if (!info || fail || index >= info->node->children.size() ||
        info->node->children[index]->name.size() + 1 > capacity) {
        record(head + "fail");
        noteFailure(kGeneralFailure);
        return false;
    }
    const std::string& found = info->node->children[index]->name;
    std::memcpy(name, found.c_str(), found.size() + 1);
    record(head + found);
    return true;
}

bool FakePlatform::queryValue(RegKey key, const char* valueName, std::uint8_t* buffer, std::size_t capacity,
                              std::size_t* size) {
    std::lock_guard<std::mutex> guard(state_);
    const bool fail = faulty(Op::QueryValue);
    KeyInfo* info = liveKey(key, "regquery");
    const std::string head = "regquery " + keyName(key) + " " + valueName + " -> ";
    // Without a live key there is no map to search, so the iterator is a placeholder; the !info
    // test below stops before it is compared or read.
    const auto it = info ? info->node->values.find(valueName) : std::map<std::string, Bytes>::iterator();
    // Values are raw bytes with no NUL added, so 4 bytes fit a capacity of 4. On failure *size is
    // left alone and does not tell the needed size.
    if (!info || fail || it == info->node->values.end() || it->second.size() > capacity) {
        record(head + "fail");
        noteFailure(kGeneralFailure);
        return false;
    }
    std::copy(it->second.begin(), it->second.end(), buffer);
    *size = it->second.size();
    record(head + std::to_string(*size));
    return true;
}

void FakePlatform::closeKey(RegKey key) {
    std::lock_guard<std::mutex> guard(state_);
    // The entry is marked closed, not erased, so the number stays known in keys_ after the close.
    if (liveKey(key, "regclose")) keys_[key].open = false;
    record("regclose " + keyName(key));
}

// The static is built on the first call and shared by later ones, so state carries over between
// tests unless it is reset.
FakePlatform& platform() {
    static FakePlatform instance;
    return instance;
}

}  // namespace fake
