/*
 * Saves an object's properties to bytes and loads them into another object. An object declares its
 * properties in DefineProperties, and the same declarations serve both directions, with the filer
 * taking values from the object or handing them to it. The tests mostly fill a source, save it,
 * load the bytes into a fresh target and compare. Custom data names the classes of its parts, so
 * these have to be in the registry before a load; the fixture registers them before a test and
 * removes them after.
 */
#include "base/vxPropStream.h"

#include "base/TestSupport.h"
#include "base/vxStream.h"
#include "base/vxStrings.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

enum TKind { kdNone, kdFtp, kdHttp };
// The order has to match TKind, because the getter and setter convert between the enumeration and
// its index.
const char* const kindNames[] = {"kdNone", "kdFtp", "kdHttp"};
const char* const optionNames[] = {"opPassive", "opKeepAlive", "opResume"};

class TProxy : public TPersistent {
public:
  std::string Server;
  int32_t Port = 8080;
  void DefineProperties(TFiler& filer) override {
    filer.Field("Server", Server);
    filer.Field("Port", Port);
  }
};

class TEntry : public TCollectionItem {
public:
  std::string Value;
  bool Enabled = true;
  void DefineProperties(TFiler& filer) override {
    filer.Field("Value", Value);
    filer.Field("Enabled", Enabled);
  }
};

class TEntries : public TCollection {
public:
  TEntry* Add() { return static_cast<TEntry*>(TCollection::Add()); }
  TEntry* At(int i) const { return static_cast<TEntry*>(Items(i)); }

protected:
  // The static_casts in Add and At rely on the items being made as TEntry here.
  std::unique_ptr<TCollectionItem> CreateItem() override { return std::make_unique<TEntry>(); }
};

// Objects the custom "Parts" data creates by class name through the registry.
class TPart : public TPersistent {
public:
  std::string Text;
};
class TTextPart : public TPart {};
class TFilePart : public TPart {};

// Every kind of property, with a setter rule on Port (only values above 0).
class TSettings : public TComponent {
public:
  TSettings() : TComponent(nullptr) {}
  std::string Agent = "agent";
  int32_t Port = 21;
  int64_t Limit = 0;
  bool Passive = false;
  double Ratio = 0.5;
  TKind Kind = kdNone;
  uint32_t Options = 0;
  TStringList Lines;
  TProxy Proxy;
  TEntries Entries;
  std::vector<std::unique_ptr<TPart>> Parts;
  std::vector<std::string> StateWhenSet; // "loading" when a setter saw csLoading
  int LoadedCalls = 0;

  // A refused value leaves Port as it was without an error. The state is recorded before the test,
  // so refused values leave a trace too.
  void SetPort(int32_t value) {
    StateWhenSet.push_back(HasState(csLoading) ? "loading" : "idle");
    if (value > 0) Port = value;
  }
  void Loaded() override {
    TComponent::Loaded();
    ++LoadedCalls;
  }

  void DefineProperties(TFiler& filer) override {
    TComponent::DefineProperties(filer);
    filer.Field("Agent", Agent);
    // Port goes through SetPort on loading, while Field works on the member itself.
    filer.Integer(
        "Port", [this] { return Port; }, [this](int32_t v) { SetPort(v); });
    filer.Field("Limit", Limit);
    filer.Field("Passive", Passive);
    filer.Field("Ratio", Ratio);
    filer.Enum(
        "Kind", kindNames, [this] { return static_cast<int>(Kind); },
        [this](int v) { Kind = static_cast<TKind>(v); });
    filer.Set(
        "Options", optionNames, [this] { return Options; }, [this](uint32_t v) { Options = v; });
    filer.StringList("Lines", Lines);
    filer.Object("Proxy", Proxy);
    filer.Collection("Entries", Entries);
    filer.DefineData(
        "Parts", [this](TValueReader& r) { ReadParts(r); }, [this](TValueWriter& w) { WriteParts(w); },
        !Parts.empty());
  }

private:
  // Writes a flat list of pairs, class name then text, which ReadParts takes in the same order.
  // Fill's two parts give four strings, with hello second and /tmp/x fourth.
  void WriteParts(TValueWriter& writer) {
    writer.WriteListBegin();
    for (const auto& part : Parts) {
      writer.WriteString(part->ClassName());
      writer.WriteString(part->Text);
    }
    writer.WriteListEnd();
  }
  void ReadParts(TValueReader& reader) {
    // Reading replaces the earlier parts instead of adding to them.
    Parts.clear();
    reader.ReadListBegin();
    while (!reader.EndOfList()) {
      // Throws EClassNotFound if the name is not registered, which ends the load.
      const TPersistentClass& kind = FindClass(reader.ReadString());
      // The registry hands back a TPersistent, so the cast is valid just for classes derived from
      // TPart, as both registered ones are. Ownership passes straight to the new pointer.
      std::unique_ptr<TPart> part(static_cast<TPart*>(kind.Create().release()));
      part->Text = reader.ReadString();
      Parts.push_back(std::move(part));
    }
    reader.ReadListEnd();
  }
};

void Fill(TSettings& s) {
  // The length is given because the text holds a zero byte, where a plain literal would end: 6 + 3
  // + 5 = 14 bytes.
  s.Agent = std::string("bytes \x01\xff\0 kept", 14);
  s.Port = 2121;
  // Does not fit in 32 bits, so a narrowed value would show.
  s.Limit = -(int64_t(1) << 40);
  s.Passive = true;
  // Has no exact binary form, so the exact comparison after loading fails if digits are lost on
  // the way.
  s.Ratio = -1.0 / 3.0;
  s.Kind = kdHttp;
  s.Options = 0b101;
  s.Lines.Add("first");
  s.Lines.Add("");
  s.Lines.Add("third=3");
  s.Proxy.Server = "proxy.local";
  s.Proxy.Port = 3128;
  s.Entries.Add()->Value = "a";
  TEntry* b = s.Entries.Add();
  b->Value = "b";
  b->Enabled = false;
  auto text = std::make_unique<TTextPart>();
  text->Text = "hello";
  auto file = std::make_unique<TFilePart>();
  file->Text = "/tmp/x";
  s.Parts.push_back(std::move(text));
  s.Parts.push_back(std::move(file));
}

class PropStream : public ::testing::Test {
protected:
  void SetUp() override {
    RegisterClass<TTextPart>("TTextPart");
    RegisterClass<TFilePart>("TFilePart");
  }
  void TearDown() override {
    // One test removes TFilePart itself, so this can name a class that is already gone.
    UnRegisterClass("TTextPart");
    UnRegisterClass("TFilePart");
  }
};

TEST_F(PropStream, EveryKindOfPropertyRoundTrips) {
  TSettings source;
  Fill(source);
  const std::string data = SaveProperties(source);

  TSettings target;
  LoadProperties(target, data);
  EXPECT_EQ(target.Agent, source.Agent);
  EXPECT_EQ(target.Port, 2121);
  EXPECT_EQ(target.Limit, source.Limit);
  EXPECT_TRUE(target.Passive);
  EXPECT_EQ(target.Ratio, source.Ratio);
  EXPECT_EQ(target.Kind, kdHttp);
  EXPECT_EQ(target.Options, 0b101u);
  EXPECT_EQ(target.Lines.Text(), source.Lines.Text());
  EXPECT_EQ(target.Proxy.Server, "proxy.local");
  EXPECT_EQ(target.Proxy.Port, 3128);
  ASSERT_EQ(target.Entries.Count(), 2);
  EXPECT_EQ(target.Entries.At(1)->Value, "b");
  EXPECT_FALSE(target.Entries.At(1)->Enabled);
  ASSERT_EQ(target.Parts.size(), 2u);
  // The text alone would not show which class was created; the cast does.
  EXPECT_NE(dynamic_cast<TFilePart*>(target.Parts[1].get()), nullptr);
  EXPECT_EQ(target.Parts[1]->Text, "/tmp/x");
  EXPECT_EQ(SaveProperties(target), data) << "a second round gives the same bytes";
}

TEST_F(PropStream, ReadsFromAStreamOfShortReads) {
  TSettings source;
  Fill(source);
  const std::string data = SaveProperties(source);
  TTrickleStream stream(data, 3);
  TSettings target;
  ReadProperties(target, stream);
  EXPECT_EQ(target.Agent, source.Agent);
  // Comparing the saved bytes covers the properties not checked one by one, so a piece lost or
  // repeated between short reads would show.
  EXPECT_EQ(SaveProperties(target), data);
}

TEST_F(PropStream, ReadingReplacesCollectionsAndGoesThroughSettersWhileLoading) {
  TSettings source;
  source.Entries.Add()->Value = "only";
  TSettings target;
  target.Entries.Add()->Value = "old1";
  target.Entries.Add()->Value = "old2";
  LoadProperties(target, SaveProperties(source));
  // One item, not three: the two old ones are gone.
  ASSERT_EQ(target.Entries.Count(), 1);
  EXPECT_EQ(target.Entries.At(0)->Value, "only");
  // The source's Port is still the default 21, and the setter ran for it once all the same.
  EXPECT_EQ(target.StateWhenSet, (std::vector<std::string>{"loading"}));
  EXPECT_EQ(target.LoadedCalls, 1);
  EXPECT_FALSE(target.HasState(csLoading));
}

// A later version of the class: more properties, one with a value the older setter refuses,
// and an enumeration member the older class does not know.
class TSettingsV2 : public TPersistent {
public:
  // Used for saving, so locals can stand in for members: they need to live just until this call
  // returns.
  void DefineProperties(TFiler& filer) override {
    std::string newText = "new";
    // SetPort in TSettings refuses 0, so the target has to keep its 21.
    int32_t port = 0;
    std::string kind = "kdGopher";
    TProxy nested;
    TEntries more;
    more.Add()->Value = "x";
    std::string agent = "from v2";
    filer.Field("NewText", newText);
    filer.Object("NewObject", nested);
    filer.Collection("NewCollection", more);
    // The nested list makes the older reader skip a whole structure, not a single value, to find
    // the next property.
    filer.DefineData(
        "NewData", {},
        [](TValueWriter& w) {
          w.WriteListBegin();
          w.WriteInt64(1);
          w.WriteListBegin();
          w.WriteDouble(2);
          w.WriteListEnd();
          w.WriteListEnd();
        },
        true);
    filer.Field("Port", port);
    filer.Field("Agent", agent);
    const char* const names[] = {"kdNone", "kdGopher"};
    filer.Enum(
        "Kind", names, [] { return 1; }, [](int) {});
    filer.Field("Passive", agent); // same name, other type: not taken
  }
};

TEST_F(PropStream, UnknownPropertiesAndRefusedValuesLeaveTheReaderAlone) {
  TSettingsV2 newer;
  TSettings target;
  // Differs from the default, so a fall back to kdNone would be noticed.
  target.Kind = kdFtp;
  LoadProperties(target, SaveProperties(newer));
  EXPECT_EQ(target.Agent, "from v2");
  EXPECT_EQ(target.Port, 21) << "the setter refused 0";
  EXPECT_EQ(target.Kind, kdFtp);
  EXPECT_FALSE(target.Passive);
}

TEST_F(PropStream, DamagedDataFailsAndChangesNothing) {
  TSettings source;
  Fill(source);
  const std::string data = SaveProperties(source);

  std::vector<std::pair<std::string, std::string>> damaged;
  // Covers each cut from no bytes at all to one byte short of the end.
  for (size_t length = 0; length < data.size(); ++length)
    damaged.emplace_back("cut at " + std::to_string(length), data.substr(0, length));
  std::string badMagic = data;
  badMagic[0] = 'W';
  damaged.emplace_back("bad magic", badMagic);
  std::string newer = data;
  // The version starts at byte 4, right after the magic.
  newer[4] = static_cast<char>(PropStreamVersion + 1);
  damaged.emplace_back("newer version", newer);
  std::string badTag = data;
  // The first type tag follows a fixed header of 4 + 2 + 4 = 10 bytes and the class name, so a
  // nine-letter name puts it at 19.
  const size_t firstTag = 4 + 2 + 4 + source.ClassName().size();
  badTag[firstTag] = static_cast<char>(0x7f);
  damaged.emplace_back("unknown type", badTag);
  std::string hugeLength = data;
  // The four bytes after the tag hold a length. Filled with 0xff they claim far more than the data
  // has, and the reader must refuse that.
  hugeLength[firstTag + 1] = hugeLength[firstTag + 2] = hugeLength[firstTag + 3] = hugeLength[firstTag + 4] =
      static_cast<char>(0xff);
  damaged.emplace_back("length past the end", hugeLength);

  for (const auto& [what, bytes] : damaged) {
    SCOPED_TRACE(what);
    TSettings target;
    // An item in place beforehand shows whether a failed load has already emptied the collection.
    target.Entries.Add()->Value = "kept";
    EXPECT_THROW(LoadProperties(target, bytes), EPropStreamError);
    EXPECT_EQ(target.Agent, "agent");
    EXPECT_EQ(target.Port, 21);
    ASSERT_EQ(target.Entries.Count(), 1);
    EXPECT_EQ(target.Entries.At(0)->Value, "kept");
    // No setter ran even when the cut is near the end, so the data has to be checked through
    // before the first property is applied.
    EXPECT_TRUE(target.StateWhenSet.empty());
    EXPECT_FALSE(target.HasState(csLoading));
  }
}

TEST_F(PropStream, RegistryFindsClassesByNameAndMakesThem) {
  // The lookup ignores case, and the entry keeps the spelling it was registered with.
  const TPersistentClass& found = FindClass("ttextpart");
  EXPECT_EQ(found.Name, "TTextPart");
  EXPECT_EQ(*found.Type, typeid(TTextPart));
  const std::unique_ptr<TPersistent> made = found.Create();
  EXPECT_NE(dynamic_cast<TTextPart*>(made.get()), nullptr);

  // GetClass answers an unknown name with null, where FindClass throws.
  EXPECT_EQ(GetClass("TNobody"), nullptr);
  try {
    FindClass("TNobody");
    FAIL();
  } catch (const EClassNotFound& e) {
    EXPECT_EQ(e.Message(), "Class TNobody not found");
  }

  // An unregistered class named in custom data fails the read with the registry's error.
  TSettings source;
  Fill(source);
  const std::string data = SaveProperties(source);
  // Removed after saving, so the bytes themselves are well formed and the load fails when
  // ReadParts looks the name up.
  UnRegisterClass("TFilePart");
  TSettings target;
  EXPECT_THROW(LoadProperties(target, data), EClassNotFound);
}

} // namespace
