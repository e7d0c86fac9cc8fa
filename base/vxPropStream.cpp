/*
 * Saves a persistent object's properties in a tagged binary form and restores them, and keeps a
 * registry of persistent classes found by name. One DefineProperties call serves both directions:
 * the writing filer calls the getters and emits values, the reading filer looks values up by name
 * and calls the setters. Reading first parses the whole stream into a tree of nodes and only then
 * applies it, so a truncated or malformed stream throws before the object changes. The registry
 * stands apart from the streaming, which neither consults nor fills it.
 */
#include "base/vxPropStream.h"

#include "base/vxStream.h"
#include "base/vxStrings.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>

// ---- Class registry -----------------------------------------------------------------------

namespace {
struct TClassRegistry {
  std::mutex Lock;
  std::vector<std::unique_ptr<TPersistentClass>> Classes; // entries stay put: callers keep pointers
};

// Built on the first call, which the language makes thread-safe, so classes can register from
// static initializers in whatever order those run.
TClassRegistry& Registry() {
  static TClassRegistry registry;
  return registry;
}

// The caller must hold registry.Lock, because the search walks the vector that registration may
// change.
TPersistentClass* FindLocked(TClassRegistry& registry, const std::string& name) {
  for (auto& entry : registry.Classes)
    if (SameText(entry->Name, name)) return entry.get();
  return nullptr;
}
} // namespace

void RegisterClass(const TPersistentClass& persistentClass) {
  TClassRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.Lock);
  // Registering a name again overwrites the entry in place, so pointers handed out earlier stay
  // valid and show the new contents.
  if (TPersistentClass* existing = FindLocked(registry, persistentClass.Name))
    *existing = persistentClass;
  else
    registry.Classes.push_back(std::make_unique<TPersistentClass>(persistentClass));
}

void UnRegisterClass(const std::string& name) {
  TClassRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.Lock);
  // Destroys the entry itself, so a pointer obtained from GetClass for this name must not be used
  // afterwards.
  std::erase_if(registry.Classes, [&](const auto& entry) { return SameText(entry->Name, name); });
}

// The lock covers only the lookup. The caller uses the returned pointer without it; null means no
// such name.
const TPersistentClass* GetClass(const std::string& name) {
  TClassRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.Lock);
  return FindLocked(registry, name);
}

const TPersistentClass& FindClass(const std::string& name) {
  const TPersistentClass* found = GetClass(name);
  if (!found) throw EClassNotFound("Class " + name + " not found");
  return *found;
}

// ---- Field shorthands ---------------------------------------------------------------------

void TFiler::Field(const std::string& name, std::string& value) {
  // Both lambdas refer to the caller's variable, so it must live through the call. When reading
  // finds no matching property the setter is not called and the variable keeps its value, which
  // makes its initial value the default.
  String(
      name, [&] { return value; }, [&](const std::string& v) { value = v; });
}
void TFiler::Field(const std::string& name, int32_t& value) {
  Integer(
      name, [&] { return value; }, [&](int32_t v) { value = v; });
}
void TFiler::Field(const std::string& name, int64_t& value) {
  Int64(
      name, [&] { return value; }, [&](int64_t v) { value = v; });
}
void TFiler::Field(const std::string& name, bool& value) {
  Boolean(
      name, [&] { return value; }, [&](bool v) { value = v; });
}
void TFiler::Field(const std::string& name, double& value) {
  Double(
      name, [&] { return value; }, [&](double v) { value = v; });
}

namespace {

// Exactly four characters without a terminator, so sizeof gives the number of bytes to write.
const char magic[4] = {'V', 'X', 'P', 'S'};
// Bounds the parser's recursion, so deep nesting in the data cannot exhaust the stack. The root is
// depth 0; depth 64 is still accepted and 65 is rejected.
constexpr int maxDepth = 64;

// ---- Writing ------------------------------------------------------------------------------

class TByteWriter {
public:
  explicit TByteWriter(TStream& stream) : FStream(stream) {}

  void Bytes(const void* data, size_t count) { WriteAll(FStream, data, count); }
  void Tag(TValueType type) { U8(type); }
  void U8(uint8_t v) { Bytes(&v, 1); }
  void U16(uint16_t v) { LittleEndian(v); }
  void U32(uint32_t v) { LittleEndian(v); }
  void U64(uint64_t v) { LittleEndian(v); }
  // A 32-bit byte count, then the bytes without a terminator: "ab" becomes 02 00 00 00 61 62. An
  // empty string is just the four zero count bytes.
  void Text(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    if (!s.empty()) Bytes(s.data(), s.size());
  }
  void Texts(const std::vector<std::string>& list) {
    U32(static_cast<uint32_t>(list.size()));
    for (const std::string& s : list)
      Text(s);
  }

private:
  // Shifting instead of copying memory makes the layout independent of the machine's byte order:
  // the 16-bit value 0x1234 is written as 34 12.
  template <class T> void LittleEndian(T v) {
    uint8_t bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
      bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    Bytes(bytes, sizeof(T));
  }
  TStream& FStream;
};

// Writes the unnamed values inside a DefineData block. Each carries its own tag, so the reader can
// check or skip it without knowing what was meant to be there.
class TDataWriter : public TValueWriter {
public:
  explicit TDataWriter(TByteWriter& out) : FOut(out) {}
  void WriteString(const std::string& value) override {
    FOut.Tag(vaString);
    FOut.Text(value);
  }
  void WriteInteger(int32_t value) override {
    FOut.Tag(vaInt32);
    FOut.U32(static_cast<uint32_t>(value));
  }
  void WriteInt64(int64_t value) override {
    FOut.Tag(vaInt64);
    FOut.U64(static_cast<uint64_t>(value));
  }
  void WriteBoolean(bool value) override {
    FOut.Tag(vaBoolean);
    FOut.U8(value ? 1 : 0);
  }
  void WriteDouble(double value) override {
    FOut.Tag(vaDouble);
    FOut.U64(std::bit_cast<uint64_t>(value));
  }
  void WriteIdent(const std::string& value) override {
    FOut.Tag(vaIdent);
    FOut.Text(value);
  }
  // Begin and end must be balanced. The end mark is the same vaNull that closes the surrounding
  // block, so one too many would end that block early.
  void WriteListBegin() override { FOut.Tag(vaList); }
  void WriteListEnd() override { FOut.Tag(vaNull); }

private:
  TByteWriter& FOut;
};

// Bit i stands for names[i]: mask 5 with three names gives the first and the third. Bits without a
// name are not stored, and the limit of 32 keeps the shift within the mask's width.
std::vector<std::string> NamesOfSet(std::span<const char* const> names, uint32_t mask) {
  std::vector<std::string> result;
  for (size_t i = 0; i < names.size() && i < 32; ++i)
    if (mask & (1u << i)) result.emplace_back(names[i]);
  return result;
}

class TWriterFiler : public TFiler {
public:
  explicit TWriterFiler(TByteWriter& out) : FOut(out) {}
  bool Reading() const override { return false; }

  // A property list ended by vaNull. The root, nested objects and collection items share this
  // form, which TParser::Object reads back.
  void WriteObject(TPersistent& object) {
    object.DefineProperties(*this);
    FOut.Tag(vaNull);
  }

  void String(const std::string& name, std::function<std::string()> get,
              std::function<void(const std::string&)>) override {
    Head(vaString, name);
    FOut.Text(get());
  }
  void Integer(const std::string& name, std::function<int32_t()> get, std::function<void(int32_t)>) override {
    Head(vaInt32, name);
    FOut.U32(static_cast<uint32_t>(get()));
  }
  void Int64(const std::string& name, std::function<int64_t()> get, std::function<void(int64_t)>) override {
    Head(vaInt64, name);
    FOut.U64(static_cast<uint64_t>(get()));
  }
  void Boolean(const std::string& name, std::function<bool()> get, std::function<void(bool)>) override {
    Head(vaBoolean, name);
    FOut.U8(get() ? 1 : 0);
  }
  void Double(const std::string& name, std::function<double()> get, std::function<void(double)>) override {
    Head(vaDouble, name);
    FOut.U64(std::bit_cast<uint64_t>(get()));
  }
  // Stores the name rather than the number, so the enumeration can be reordered without changing
  // what saved data means. A value outside names leaves the property out, and reading then leaves
  // the target alone.
  void Enum(const std::string& name, std::span<const char* const> names, std::function<int()> get,
            std::function<void(int)>) override {
    const int value = get();
    if (value < 0 || static_cast<size_t>(value) >= names.size()) return; // nothing nameable to store
    Head(vaIdent, name);
    FOut.Text(names[static_cast<size_t>(value)]);
  }
  // An empty set is still written, with a count of 0, so that reading clears the target's set
  // instead of leaving it as it was.
  void Set(const std::string& name, std::span<const char* const> names, std::function<uint32_t()> get,
           std::function<void(uint32_t)>) override {
    Head(vaSet, name);
    FOut.Texts(NamesOfSet(names, get()));
  }
  void StringList(const std::string& name, TStringList& list) override {
    Head(vaStringList, name);
    FOut.U32(static_cast<uint32_t>(list.Count()));
    for (int i = 0; i < list.Count(); ++i)
      FOut.Text(list.Strings(i));
  }
  void Object(const std::string& name, TPersistent& object) override {
    Head(vaObject, name);
    WriteObject(object);
  }
  // Items carry no class name; on reading, the collection creates each one through its own Add.
  void Collection(const std::string& name, TCollection& collection) override {
    Head(vaCollection, name);
    FOut.U32(static_cast<uint32_t>(collection.Count()));
    for (int i = 0; i < collection.Count(); ++i)
      WriteObject(*collection.Items(i));
  }
  void DefineData(const std::string& name, std::function<void(TValueReader&)>,
                  std::function<void(TValueWriter&)> write, bool hasData) override {
    if (!hasData || !write) return;
    Head(vaList, name);
    TDataWriter data(FOut);
    write(data);
    // Closes the list that Head opened with vaList. The callback writes only the values between
    // the two.
    FOut.Tag(vaNull);
  }

private:
  // The tag comes before the name because the closing vaNull has no name: the parser must know
  // from the first byte whether a name follows.
  void Head(TValueType type, const std::string& name) {
    FOut.Tag(type);
    FOut.Text(name);
  }
  TByteWriter& FOut;
};

// ---- Parsing ------------------------------------------------------------------------------

// One parsed value. Objects and lists keep their parts in Children (for objects each child has
// its property name); collections keep one property list per item.
struct TNode {
  // Decides which field below holds the value: Text for strings and identifiers, Int for both
  // integer widths and booleans, Real for doubles, Strings for sets and string lists.
  TValueType Type = vaNull;
  // Stays empty for the values of a list, which have no names.
  std::string Name;
  std::string Text;
  int64_t Int = 0;
  double Real = 0;
  std::vector<std::string> Strings;
  std::vector<TNode> Children;
  std::vector<std::vector<TNode>> Items;
};

[[noreturn]] void Damaged(const char* what) {
  throw EPropStreamError(std::string("Invalid property data: ") + what);
}

class TParser {
public:
  explicit TParser(TStream& stream) : FStream(stream) {}

  // Reads the header in the order WriteProperties wrote it. Versions from 1 up to
  // PropStreamVersion are accepted, and nothing after the root's closing vaNull is parsed.
  std::vector<TNode> Root() {
    char head[4];
    Bytes(head, 4);
    if (std::memcmp(head, magic, 4) != 0) Damaged("not a property stream");
    const uint16_t version = static_cast<uint16_t>(Unsigned(2));
    if (version == 0 || version > PropStreamVersion) Damaged("unsupported version");
    (void)Text(); // root class name: informative
    return Object(0);
  }

private:
  // Keeps the properties in stream order, duplicates included; the lookup later takes the first
  // match.
  std::vector<TNode> Object(int depth) {
    if (depth > maxDepth) Damaged("nested too deeply");
    std::vector<TNode> properties;
    for (;;) {
      const TValueType type = Tag();
      if (type == vaNull) return properties;
      TNode node;
      node.Name = Text();
      Value(type, node, depth);
      properties.push_back(std::move(node));
    }
  }

  // Like Object, but no name follows the tag.
  std::vector<TNode> List(int depth) {
    if (depth > maxDepth) Damaged("nested too deeply");
    std::vector<TNode> values;
    for (;;) {
      const TValueType type = Tag();
      if (type == vaNull) return values;
      TNode node;
      Value(type, node, depth);
      values.push_back(std::move(node));
    }
  }

  // The depth is that of the enclosing container; only objects, collection items and lists go one
  // deeper.
  void Value(TValueType type, TNode& node, int depth) {
    node.Type = type;
    switch (type) {
    case vaString:
    case vaIdent:
      node.Text = Text();
      break;
    case vaInt32:
      // The step through 32 bits restores the sign: FF FF FF FF becomes -1, where widening
      // directly would give 4294967295.
      node.Int = static_cast<int32_t>(static_cast<uint32_t>(Unsigned(4)));
      break;
    case vaInt64:
      node.Int = static_cast<int64_t>(Unsigned(8));
      break;
    case vaBoolean: {
      const uint64_t b = Unsigned(1);
      if (b > 1) Damaged("bad boolean");
      node.Int = static_cast<int64_t>(b);
      break;
    }
    case vaDouble:
      node.Real = std::bit_cast<double>(Unsigned(8));
      break;
    case vaSet:
    case vaStringList:
      // The count is not used to reserve memory, so a damaged huge count simply runs until the
      // data ends and then throws.
      for (uint32_t n = Count(); n > 0; --n)
        node.Strings.push_back(Text());
      break;
    case vaObject:
      node.Children = Object(depth + 1);
      break;
    case vaCollection:
      for (uint32_t n = Count(); n > 0; --n)
        node.Items.push_back(Object(depth + 1));
      break;
    case vaList:
      node.Children = List(depth + 1);
      break;
    default:
      Damaged("unknown value type");
    }
  }

  // The range check comes before the cast, so a byte above vaList never becomes a TValueType.
  TValueType Tag() {
    const auto tag = static_cast<uint8_t>(Unsigned(1));
    if (tag > vaList) Damaged("unknown value type");
    return static_cast<TValueType>(tag);
  }

  uint32_t Count() { return static_cast<uint32_t>(Unsigned(4)); }

  // Size must be at most 8, the length of the buffer. Going from the last byte down undoes the
  // little-endian order: for 34 12, v is first 0x12 and then 0x1234.
  uint64_t Unsigned(int size) {
    uint8_t bytes[8];
    Bytes(bytes, static_cast<size_t>(size));
    uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i)
      v = (v << 8) | bytes[i];
    return v;
  }

  // Read in slices, so a damaged length costs no more memory than the data really there.
  std::string Text() {
    uint64_t left = Unsigned(4);
    std::string s;
    while (left > 0) {
      // A length of 70000 is read as 65536 and then 4464 bytes; the string grows only after the
      // previous slice has arrived.
      const size_t slice = static_cast<size_t>(std::min<uint64_t>(left, 65536));
      const size_t at = s.size();
      s.resize(at + slice);
      Bytes(s.data() + at, slice);
      left -= slice;
    }
    return s;
  }

  void Bytes(void* buffer, size_t count) {
    // Streams may hand out less than asked before their end: only a real end is damage.
    if (ReadUpTo(FStream, buffer, count) != count) Damaged("unexpected end");
  }

  TStream& FStream;
};

// ---- Applying parsed values ---------------------------------------------------------------

const TNode* FindProperty(const std::vector<TNode>& properties, const std::string& name, TValueType type) {
  // The type must match as well as the name. A property saved with another type counts as absent,
  // so the object keeps its current value instead of loading failing.
  for (const TNode& node : properties)
    if (node.Type == type && SameText(node.Name, name)) return &node;
  return nullptr;
}

// Integers of either width are accepted where they fit.
const TNode* FindInteger(const std::vector<TNode>& properties, const std::string& name) {
  // A 32-bit entry wins over a 64-bit one of the same name, whatever their order in the stream.
  if (const TNode* node = FindProperty(properties, name, vaInt32)) return node;
  return FindProperty(properties, name, vaInt64);
}

// A cursor over the parsed values, with one stack level for each list entered. It points into the
// node tree and copies none of it, so the tree must outlive the reader.
class TDataReader : public TValueReader {
public:
  explicit TDataReader(const std::vector<TNode>& values) { FStack.push_back({&values, 0}); }

  // Gives vaNull at the end of the current list, so a callback can loop until it sees that without
  // knowing the count.
  TValueType NextValue() const override {
    const TLevel& level = FStack.back();
    return level.Index < level.Values->size() ? (*level.Values)[level.Index].Type : vaNull;
  }
  std::string ReadString() override { return Take(vaString).Text; }
  int32_t ReadInteger() override {
    const TNode& node = NextValue() == vaInt64 ? Take(vaInt64) : Take(vaInt32);
    if (node.Int < std::numeric_limits<int32_t>::min() || node.Int > std::numeric_limits<int32_t>::max())
      Damaged("integer out of range");
    return static_cast<int32_t>(node.Int);
  }
  int64_t ReadInt64() override { return NextValue() == vaInt32 ? Take(vaInt32).Int : Take(vaInt64).Int; }
  bool ReadBoolean() override { return Take(vaBoolean).Int != 0; }
  double ReadDouble() override { return Take(vaDouble).Real; }
  std::string ReadIdent() override { return Take(vaIdent).Text; }
  void ReadListBegin() override {
    // Take moves the outer level past the list before the inner level is pushed, so reading
    // continues behind the list after ReadListEnd.
    const TNode& list = Take(vaList);
    FStack.push_back({&list.Children, 0});
  }
  void ReadListEnd() override {
    // The bottom level is never popped, which keeps FStack.back() valid. Values left unread in the
    // inner list are passed over.
    if (FStack.size() < 2) Damaged("list end without list");
    FStack.pop_back();
  }
  // A nested list is a single node here, so one step skips it with all its contents.
  void SkipValue() override {
    if (NextValue() == vaNull) Damaged("no value to skip");
    ++FStack.back().Index;
  }

private:
  struct TLevel {
    const std::vector<TNode>* Values;
    size_t Index;
  };
  const TNode& Take(TValueType type) {
    // Also catches reading past the end, since NextValue then gives vaNull and no caller asks for
    // that type. The index does not move when this throws.
    if (NextValue() != type) Damaged("unexpected value type");
    TLevel& level = FStack.back();
    return (*level.Values)[level.Index++];
  }
  std::vector<TLevel> FStack;
};

// Applies parsed properties through the setters. A property that is missing or has another type is
// left untouched, so data saved with fewer or different properties still loads.
class TReaderFiler : public TFiler {
public:
  explicit TReaderFiler(const std::vector<TNode>& properties) : FProperties(properties) {}
  bool Reading() const override { return true; }

  void String(const std::string& name, std::function<std::string()>,
              std::function<void(const std::string&)> set) override {
    if (const TNode* node = FindProperty(FProperties, name, vaString)) set(node->Text);
  }
  void Integer(const std::string& name, std::function<int32_t()>, std::function<void(int32_t)> set) override {
    // A stored 64-bit value that does not fit is ignored here, while TDataReader::ReadInteger
    // throws for it.
    const TNode* node = FindInteger(FProperties, name);
    if (node && node->Int >= std::numeric_limits<int32_t>::min() &&
        node->Int <= std::numeric_limits<int32_t>::max())
      set(static_cast<int32_t>(node->Int));
  }
  void Int64(const std::string& name, std::function<int64_t()>, std::function<void(int64_t)> set) override {
    if (const TNode* node = FindInteger(FProperties, name)) set(node->Int);
  }
  void Boolean(const std::string& name, std::function<bool()>, std::function<void(bool)> set) override {
    if (const TNode* node = FindProperty(FProperties, name, vaBoolean)) set(node->Int != 0);
  }
  void Double(const std::string& name, std::function<double()>, std::function<void(double)> set) override {
    if (const TNode* node = FindProperty(FProperties, name, vaDouble)) set(node->Real);
  }
  void Enum(const std::string& name, std::span<const char* const> names, std::function<int()>,
            std::function<void(int)> set) override {
    const TNode* node = FindProperty(FProperties, name, vaIdent);
    if (!node) return;
    // A name not in the list leaves the setter uncalled and the current value in place.
    for (size_t i = 0; i < names.size(); ++i)
      if (SameText(names[i], node->Text)) return set(static_cast<int>(i));
  }
  void Set(const std::string& name, std::span<const char* const> names, std::function<uint32_t()>,
           std::function<void(uint32_t)> set) override {
    const TNode* node = FindProperty(FProperties, name, vaSet);
    if (!node) return;
    // Rebuilt from names: with names a, b, c and stored a and c the mask is 1 | 4 = 5. Unknown
    // members are ignored, and a stored empty set gives 0.
    uint32_t mask = 0;
    for (const std::string& member : node->Strings)
      for (size_t i = 0; i < names.size() && i < 32; ++i)
        if (SameText(names[i], member)) mask |= 1u << i;
    set(mask);
  }
  void StringList(const std::string& name, TStringList& list) override {
    const TNode* node = FindProperty(FProperties, name, vaStringList);
    if (!node) return;
    // The stored strings replace the list's contents as a whole; they are not merged with what it
    // held.
    TStringList copy;
    for (const std::string& s : node->Strings)
      copy.Add(s);
    list = copy;
  }
  void Object(const std::string& name, TPersistent& object) override {
    // Fills the object that already exists; none is created from the stream.
    if (const TNode* node = FindProperty(FProperties, name, vaObject)) ApplyTo(object, node->Children);
  }
  void Collection(const std::string& name, TCollection& collection) override {
    const TNode* node = FindProperty(FProperties, name, vaCollection);
    if (!node) return;
    // Existing items are dropped and each stored one is applied to a fresh item, so a property
    // missing from an item keeps the value Add gave it. An absent collection returns above and
    // keeps its items.
    InUpdate(collection, [&] {
      collection.Clear();
      for (const auto& item : node->Items)
        ApplyTo(*collection.Add(), item);
    });
  }
  void DefineData(const std::string& name, std::function<void(TValueReader&)> read,
                  std::function<void(TValueWriter&)>, bool) override {
    const TNode* node = FindProperty(FProperties, name, vaList);
    if (!node || !read) return;
    // The callback may leave values unread, but asking for a wrong type throws out of the whole
    // load, after earlier properties have been set.
    TDataReader reader(node->Children);
    read(reader);
  }

  // The recursion runs through DefineProperties: it calls Object or Collection on the filer, and
  // these come back here with the child nodes.
  static void ApplyTo(TPersistent& object, const std::vector<TNode>& properties) {
    TReaderFiler filer(properties);
    object.DefineProperties(filer);
  }

private:
  // Only a reference: the node tree must live as long as the filer. ReadProperties holds it in a
  // local for the whole load.
  const std::vector<TNode>& FProperties;
};

// Marks a component (and what it owns) as loading while its properties are set.
void SetLoading(TComponent& component, bool loading) {
  // An owner is marked before the components it owns.
  if (loading) component.IncludeState(csLoading);
  for (int i = 0; i < component.ComponentCount(); ++i)
    SetLoading(*component.Components(i), loading);
  // Runs after the loop, so an owner's Loaded is called once those of its owned components have
  // returned.
  if (!loading) component.Loaded();
}

} // namespace

// The header order must stay in step with TParser::Root. The class name is stored but does not
// select or check a class on reading.
void WriteProperties(TPersistent& object, TStream& stream) {
  TByteWriter out(stream);
  out.Bytes(magic, sizeof magic);
  out.U16(PropStreamVersion);
  out.Text(object.ClassName());
  TWriterFiler filer(out);
  filer.WriteObject(object);
}

void ReadProperties(TPersistent& object, TStream& stream) {
  std::vector<TNode> properties;
  // Only parsing is covered, so a failing stream is reported like damaged content while exceptions
  // from the object's setters pass through unchanged.
  try {
    properties = TParser(stream).Root();
  } catch (const EStreamError&) {
    Damaged("unreadable stream");
  }
  auto* component = dynamic_cast<TComponent*>(&object);
  // Objects that are not components have no loading state and are filled directly.
  if (!component) return TReaderFiler::ApplyTo(object, properties);
  SetLoading(*component, true);
  try {
    TReaderFiler::ApplyTo(object, properties);
  } catch (...) {
    // Loaded is called on failure too, before the exception goes on to the caller. Properties set
    // before it keep their new values.
    SetLoading(*component, false);
    throw;
  }
  SetLoading(*component, false);
}

// The result is binary and can contain zero bytes, so it must be handled by its length and not as
// a C string.
std::string SaveProperties(TPersistent& object) {
  TStringStream stream("");
  WriteProperties(object, stream);
  return stream.DataString();
}

void LoadProperties(TPersistent& object, const std::string& data) {
  TStringStream stream(data);
  ReadProperties(object, stream);
}
