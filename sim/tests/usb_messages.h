// USB messages as the PC writes and reads them, for tests that play the PC.
#pragma once

#include <ZavUsbMessages.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zavusb::test {

using Bytes = std::vector<uint8_t>;

struct Item {
  uint8_t type;
  uint8_t entrySize;
  uint8_t count;
  Bytes entries;
};

inline Bytes CtrlMessage(const std::vector<Item>& items, uint8_t flags = 0) {
  Bytes m(kCtrlHeaderSize, 0);
  m[kCtrlSignature] = kSignature;
  m[kCtrlFlags] = flags;
  for (const Item& item : items) {
    uint8_t header[kItemHeaderSize];
    ItemHeaderSet(header, item.type, item.entrySize, item.count);
    m.insert(m.end(), header, header + 4);
    m.insert(m.end(), item.entries.begin(), item.entries.end());
  }
  Set16(m.data(), kCtrlLength, static_cast<uint16_t>(m.size() - kCtrlHeaderSize));
  return m;
}

inline Item Permits(const std::vector<std::pair<uint16_t, uint16_t>>& pipes) {
  Item item{kOutReceivePermit, kReceivePermitEntrySize, static_cast<uint8_t>(pipes.size()), {}};
  for (auto [pipe, room] : pipes) {
    uint8_t e[4];
    Set16(e, kPermitPipe, pipe);
    Set16(e, kPermitRoom, room);
    item.entries.insert(item.entries.end(), e, e + 4);
  }
  return item;
}

struct Confirm {
  uint16_t pipe;
  uint8_t state;
  uint8_t hint;
  uint32_t accepted;
  uint32_t room;
};
inline Item Confirmations(const std::vector<Confirm>& list) {
  Item item{kOutReceiveConfirm, kReceiveConfirmEntrySize, static_cast<uint8_t>(list.size()), {}};
  for (const Confirm& c : list) {
    uint8_t e[12];
    Set16(e, kConfirmPipe, c.pipe);
    e[kConfirmState] = c.state;
    e[kConfirmHint] = c.hint;
    Set32(e, kConfirmAccepted, c.accepted);
    Set32(e, kConfirmRoom, c.room);
    item.entries.insert(item.entries.end(), e, e + 12);
  }
  return item;
}

// A DataOut message as the PC composes it: the first h bytes in the entry,
// bodies padded to 4 except the last.
struct Entry {
  uint16_t pipe;
  uint16_t head;
  uint32_t block;
  Bytes data;
};
inline Bytes DataOut(const std::vector<Entry>& entries) {
  Bytes m(kDataHeaderSize + entries.size() * kDataEntrySize, 0);
  DataHeaderSet(m.data(), static_cast<uint8_t>(entries.size()), 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    uint8_t* p = m.data() + kDataHeaderSize + i * kDataEntrySize;
    uint32_t h = e.head;
    Set16(p, kEntryPipe, e.pipe);
    Set16(p, kEntryHead, e.head);
    Set32(p, kEntryCount, static_cast<uint32_t>(e.data.size()));
    Set32(p, kEntryBlock, e.block);
    if (h) std::memcpy(p + kEntryWord, e.data.data(), std::min<size_t>(h, e.data.size()));
    else Set32(p, kEntryWord, static_cast<uint32_t>(PadTo4(e.data.size())));
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    size_t h = std::min<size_t>(e.head, e.data.size());
    m.insert(m.end(), e.data.begin() + static_cast<std::ptrdiff_t>(h), e.data.end());
    if (i + 1 < entries.size()) m.resize(PadTo4(m.size()), 0xEE);
  }
  return m;
}

// What a control message from the board says.
struct Control {
  bool valid = false;
  uint8_t flags = 0;
  std::vector<Item> items;
};
inline Control ParseControl(const Bytes& m) {
  Control c;
  if (m.size() < kCtrlHeaderSize || m[0] != kSignature) return c;
  size_t end = kCtrlHeaderSize + Get16(m.data(), kCtrlLength);
  if (end > m.size()) return c;
  c.flags = m[kCtrlFlags];
  for (size_t at = kCtrlHeaderSize; at < end;) {
    if (end - at < kItemHeaderSize || ItemLength(m.data() + at) > end - at) return c;
    const uint8_t* p = m.data() + at;
    c.items.push_back({static_cast<uint8_t>(p[0] & 0xF), p[1], p[2], Bytes(p + 4, p + ItemLength(p))});
    at += ItemLength(p);
  }
  c.valid = true;
  return c;
}

// A whole DataIn message back into its entries (head and body joined).
struct DataEntry {
  uint16_t pipe;
  uint16_t head;
  uint32_t block;
  Bytes data;
};
inline bool ParseDataIn(const Bytes& m, std::vector<DataEntry>* entries) {
  entries->clear();
  if (m.size() < kDataHeaderSize || (m[0] & 0xF) || m[kDataEntrySizeAt] != kDataEntrySize ||
      m[kDataEntryCount] > kDataMaxEntries)
    return false;
  size_t count = m[kDataEntryCount];
  size_t at = kDataHeaderSize + count * kDataEntrySize;
  if (at > m.size()) return false;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = m.data() + kDataHeaderSize + i * kDataEntrySize;
    DataEntry e{Get16(p, kEntryPipe), Get16(p, kEntryHead), Get32(p, kEntryBlock), {}};
    uint32_t n = Get32(p, kEntryCount);
    if (e.head > 4 || e.head > n || at + (n - e.head) > m.size()) return false;
    e.data.assign(p + kEntryWord, p + kEntryWord + e.head);
    e.data.insert(e.data.end(), m.begin() + static_cast<std::ptrdiff_t>(at),
                  m.begin() + static_cast<std::ptrdiff_t>(at + n - e.head));
    at += PadTo4(n - e.head);
    entries->push_back(std::move(e));
  }
  return at == m.size();
}

}  // namespace zavusb::test
