#include "ai/Hdf5GroupTreeCheck.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace std;

namespace ulvarix {

namespace {

// The little-endian integer of size bytes at pos in bytes.
uint64_t littleEndianAt(const string& bytes, size_t pos, size_t size)
{
  uint64_t value = 0;
  for (size_t i = size; i-- > 0;)
    value = (value << 8) | static_cast<uint8_t>(bytes[pos + i]);
  return value;
}

class GroupTreeWalk
{
  enum Kind
  {
    OBJECT_HEADER,
    HEADER_CHUNK,
    LOCAL_HEAP,
    BTREE_NODE,
    SYMBOL_NODE
  };

  ifstream in;
  uint64_t base = 0;  // file position of address 0
  uint64_t limit = 0; // addresses below this lie inside the file
  size_t offsetSize = 0;
  size_t lengthSize = 0;
  struct Structure
  {
    Kind kind;
    uint64_t address;
    uint64_t length; // of a header chunk
  };
  // Each structure is read once, so that a cycle in the tree ends (hard links make valid ones).
  set<pair<Kind, uint64_t>> visited;
  vector<Structure> pending;
  // The structures of a sound file do not overlap: reading more than the file holds means a forged tree
  // whose structures share bytes, which would otherwise cost time quadratic in the file's size.
  uint64_t bytesRead = 0;

  string rawAt(uint64_t position, size_t n)
  {
    string bytes(n, '\0');
    in.clear();
    in.seekg(static_cast<streamoff>(position));
    in.read(bytes.data(), static_cast<streamsize>(n));
    return static_cast<size_t>(in.gcount()) == n ? bytes : string();
  }

  // The n bytes at address; a range outside the file is refused.
  string readAt(uint64_t address, uint64_t n, const char* what)
  {
    if (address >= limit || n > limit - address)
      throw runtime_error(string("the ") + what + " at address " + to_string(address) + " lies outside the file");
    bytesRead += n;
    if (bytesRead > limit)
      throw runtime_error(string("the ") + what + " at address " + to_string(address) + " overlaps other structures");
    string bytes = rawAt(base + address, static_cast<size_t>(n));
    if (bytes.size() != n)
      throw runtime_error("reading the file failed");
    return bytes;
  }

  uint64_t offsetAt(const string& bytes, size_t pos) const { return littleEndianAt(bytes, pos, offsetSize); }
  uint64_t lengthAt(const string& bytes, size_t pos) const { return littleEndianAt(bytes, pos, lengthSize); }

  void push(Kind kind, uint64_t address, uint64_t length = 0)
  {
    if (visited.insert({kind, address}).second)
      pending.push_back({kind, address, length});
  }

  // Version 1 object header: a 16-byte prefix, then the messages of its first chunk.
  void objectHeader(uint64_t address)
  {
    const string prefix = readAt(address, 16, "object header");
    if (prefix[0] != 1)
      return;
    push(HEADER_CHUNK, address + 16, littleEndianAt(prefix, 8, 4));
  }

  // Messages: type (2 bytes), size (2), flags and reserved (4), data. Continuations name further chunks;
  // a symbol table message names a group's B-tree and local heap.
  void headerChunk(uint64_t address, uint64_t length)
  {
    const string chunk = readAt(address, length, "object header chunk");
    for (size_t pos = 0; pos + 8 <= chunk.size();) {
      const uint64_t type = littleEndianAt(chunk, pos, 2);
      const size_t size = littleEndianAt(chunk, pos + 2, 2);
      const size_t data = pos + 8;
      if (size > chunk.size() - data)
        break;
      if (type == 0x10 && size >= offsetSize + lengthSize)
        push(HEADER_CHUNK, offsetAt(chunk, data), lengthAt(chunk, data + offsetSize));
      else if (type == 0x11 && size >= 2 * offsetSize) {
        push(BTREE_NODE, offsetAt(chunk, data));
        push(LOCAL_HEAP, offsetAt(chunk, data + offsetSize));
      }
      pos = data + size;
    }
  }

  // "HEAP", version, 3 reserved bytes, data segment size, free list offset, data segment address.
  void localHeap(uint64_t address)
  {
    const string heap = readAt(address, 8 + 2 * lengthSize + offsetSize, "local heap");
    if (heap.compare(0, 4, "HEAP") != 0)
      return;
    const uint64_t size = lengthAt(heap, 8);
    const uint64_t data = offsetAt(heap, 8 + 2 * lengthSize);
    if (size > limit || data > limit - size)
      throw runtime_error("the local heap at address " + to_string(address) + " claims " + to_string(size) +
                          " bytes at " + to_string(data) + " but the file holds " + to_string(limit));
  }

  // "TREE", node type (0 for groups), level, entries used, two siblings, then keys and children
  // alternating; children of level 0 are symbol nodes.
  void btreeNode(uint64_t address)
  {
    const string head = readAt(address, 8 + 2 * offsetSize, "B-tree node");
    if (head.compare(0, 4, "TREE") != 0 || head[4] != 0)
      return;
    const bool leaf = head[5] == 0;
    const uint64_t entries = littleEndianAt(head, 6, 2);
    const string body =
        readAt(address + head.size(), (entries + 1) * lengthSize + entries * offsetSize, "B-tree node");
    for (uint64_t i = 0; i < entries; ++i)
      push(leaf ? SYMBOL_NODE : BTREE_NODE, offsetAt(body, i * (lengthSize + offsetSize) + lengthSize));
  }

  // "SNOD", version, reserved, number of symbols, then entries: name offset, object header address,
  // cache type, reserved, 16-byte scratch pad. A soft link (cache type 2) names no object header.
  void symbolNode(uint64_t address)
  {
    const string head = readAt(address, 8, "symbol node");
    if (head.compare(0, 4, "SNOD") != 0)
      return;
    const uint64_t entrySize = 2 * offsetSize + 24;
    const uint64_t symbols = littleEndianAt(head, 6, 2);
    const string entries = readAt(address + 8, symbols * entrySize, "symbol node");
    for (uint64_t i = 0; i < symbols; ++i) {
      const size_t entry = i * entrySize;
      if (littleEndianAt(entries, entry + 2 * offsetSize, 4) != 2)
        push(OBJECT_HEADER, offsetAt(entries, entry + offsetSize));
    }
  }

public:
  explicit GroupTreeWalk(const string& path) : in(path, ios::binary)
  {
    in.seekg(0, ios::end);
    const uint64_t fileSize = static_cast<uint64_t>(in.tellg());
    if (!in)
      return;
    // The superblock lies at 0, 512, 1024, 2048...
    static const string signature("\x89HDF\r\n\x1a\n", 8);
    uint64_t superblock = 0;
    while (rawAt(superblock, signature.size()) != signature) {
      superblock = superblock == 0 ? 512 : 2 * superblock;
      if (superblock >= fileSize)
        return;
    }
    const string head = rawAt(superblock, 16);
    const uint8_t version = head.empty() ? 255 : static_cast<uint8_t>(head[8]);
    if (version > 1)
      return;
    offsetSize = static_cast<uint8_t>(head[13]);
    lengthSize = static_cast<uint8_t>(head[14]);
    if ((offsetSize != 4 && offsetSize != 8) || (lengthSize != 4 && lengthSize != 8))
      return;
    // Versions 0 and 1: base, free-space, end-of-file and driver addresses, then the root group's symbol
    // table entry (name offset, object header address, ...).
    const string addresses = rawAt(superblock + (version == 0 ? 24 : 28), 6 * offsetSize);
    if (addresses.empty())
      return;
    base = offsetAt(addresses, 0);
    if (base > fileSize)
      return;
    limit = min(offsetAt(addresses, 2 * offsetSize), fileSize - base);
    push(OBJECT_HEADER, offsetAt(addresses, 5 * offsetSize));
    while (!pending.empty()) {
      const Structure next = pending.back();
      pending.pop_back();
      if (next.kind == OBJECT_HEADER)
        objectHeader(next.address);
      else if (next.kind == HEADER_CHUNK)
        headerChunk(next.address, next.length);
      else if (next.kind == LOCAL_HEAP)
        localHeap(next.address);
      else if (next.kind == BTREE_NODE)
        btreeNode(next.address);
      else
        symbolNode(next.address);
    }
  }
};

} // namespace

void checkHdf5GroupTree(const string& path) { GroupTreeWalk walk(path); }

} // namespace ulvarix
