#include "arrow/ipc_schema.hpp"

#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "core/arrow_error.hpp"

namespace veltrane::arrow {

namespace {

// Numbers of Arrow's Message.fbs and Schema.fbs.
constexpr int16_t kMetadataV5 = 4;
constexpr uint8_t kHeaderSchema = 1;
constexpr int16_t kLittleEndian = 0;

std::optional<uint8_t> ipc_type_code(TypeId id) {
  switch (id) {
    case TypeId::Null: return 1;
    case TypeId::Binary: return 4;
    case TypeId::Utf8: return 5;
    case TypeId::Boolean: return 6;
    case TypeId::LargeBinary: return 19;
    case TypeId::LargeUtf8: return 20;
    default: return std::nullopt;
  }
}

// A flatbuffer built front to back: every object is written after the one
// that refers to it, so each offset points forward as the format wants, and
// every value sits at a multiple of its size from the buffer's start.
class FlatbufferWriter {
 public:
  struct Member {
    uint16_t id;        // the field's number in its table's declaration
    uint8_t size;       // bytes of a scalar; 0 for an offset to an object written later
    uint64_t value = 0;
  };
  struct Table {
    size_t start;
    std::map<uint16_t, size_t> offsets;  // id -> the offset's place, for point()
  };

  size_t root() { return put<uint32_t>(0); }

  Table table(const std::vector<Member>& members) {
    uint16_t slots = 0;
    for (const auto& m : members) slots = std::max<uint16_t>(slots, m.id + 1);
    const size_t vtable = put<uint16_t>(static_cast<uint16_t>(4 + 2 * slots));
    put<uint16_t>(0);
    for (uint16_t i = 0; i < slots; ++i) put<uint16_t>(0);
    Table t{put<int32_t>(0), {}};
    set<int32_t>(t.start, static_cast<int32_t>(t.start - vtable));
    for (const auto& m : members) {
      size_t at = 0;
      switch (m.size) {
        case 0: at = put<uint32_t>(0); t.offsets[m.id] = at; break;
        case 1: at = put<uint8_t>(static_cast<uint8_t>(m.value)); break;
        case 2: at = put<uint16_t>(static_cast<uint16_t>(m.value)); break;
        case 4: at = put<uint32_t>(static_cast<uint32_t>(m.value)); break;
        default: at = put<uint64_t>(m.value); break;
      }
      set<uint16_t>(vtable + 4 + 2 * m.id, static_cast<uint16_t>(at - t.start));
    }
    set<uint16_t>(vtable + 2, static_cast<uint16_t>(bytes_.size() - t.start));
    return t;
  }

  size_t string(const std::string& text) {
    const size_t at = put<uint32_t>(static_cast<uint32_t>(text.size()));
    bytes_ += text;
    bytes_.push_back('\0');
    return at;
  }

  // A vector of `n` offsets; element i's place is element(vector, i).
  size_t offset_vector(size_t n) {
    const size_t at = put<uint32_t>(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) put<uint32_t>(0);
    return at;
  }
  static size_t element(size_t vector, size_t i) { return vector + 4 + 4 * i; }

  // Makes the offset at `place` refer to the object at `target`.
  void point(size_t place, size_t target) { set<uint32_t>(place, static_cast<uint32_t>(target - place)); }

  std::string finish(size_t alignment) {
    pad_to(alignment);
    return std::move(bytes_);
  }

 private:
  void pad_to(size_t alignment) { bytes_.resize((bytes_.size() + alignment - 1) / alignment * alignment, '\0'); }

  template <class T>
  size_t put(T value) {
    pad_to(sizeof(T));
    const size_t at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    set<T>(at, value);
    return at;
  }

  // Little-endian, as flatbuffers are, on this little-endian platform.
  template <class T>
  void set(size_t at, T value) {
    std::memcpy(bytes_.data() + at, &value, sizeof(T));
  }

  std::string bytes_;
};

}  // namespace

Result<std::string> ipc_schema_message(const Schema& schema) {
  std::vector<uint8_t> codes;
  for (const auto& field : schema.fields()) {
    auto code = ipc_type_code(field.type->id());
    if (!code) {
      return Error(ArrowError{"NotImplemented", "NotImplemented: no IPC form for type " + field.type->name()});
    }
    codes.push_back(*code);
  }

  using Member = FlatbufferWriter::Member;
  FlatbufferWriter w;
  const size_t root = w.root();
  // Message: version, header_type, header, bodyLength.
  const auto message = w.table({{0, 2, static_cast<uint64_t>(kMetadataV5)}, {1, 1, kHeaderSchema}, {2, 0}, {3, 8, 0}});
  w.point(root, message.start);
  // Schema: endianness, fields.
  const auto header = w.table({{0, 2, static_cast<uint64_t>(kLittleEndian)}, {1, 0}});
  w.point(message.offsets.at(2), header.start);
  const size_t fields = w.offset_vector(codes.size());
  w.point(header.offsets.at(1), fields);
  for (size_t i = 0; i < codes.size(); ++i) {
    const auto& field = schema.field(i);
    // Field: name, nullable, type_type, type, children (readers want the
    // type table and the children vector even when empty).
    const auto entry = w.table({{0, 0}, {1, 1, field.nullable ? 1u : 0u}, {2, 1, codes[i]}, {3, 0}, {5, 0}});
    w.point(FlatbufferWriter::element(fields, i), entry.start);
    w.point(entry.offsets.at(0), w.string(field.name));
    w.point(entry.offsets.at(3), w.table({}).start);
    w.point(entry.offsets.at(5), w.offset_vector(0));
  }
  const std::string flatbuffer = w.finish(8);

  std::string message_bytes(8, '\0');
  const uint32_t continuation = 0xFFFFFFFFu;
  const auto length = static_cast<uint32_t>(flatbuffer.size());
  std::memcpy(message_bytes.data(), &continuation, 4);
  std::memcpy(message_bytes.data() + 4, &length, 4);
  return message_bytes + flatbuffer;
}

Result<std::string> arrow_schema_metadata(const Schema& schema) {
  VELTRANE_TRY(message, ipc_schema_message(schema));
  std::string text(sodium_base64_encoded_len(message.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

}  // namespace veltrane::arrow
