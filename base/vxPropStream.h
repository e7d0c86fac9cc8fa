#pragma once
// Property streaming: an object lists its streamed properties in DefineProperties; a writer
// turns them into a compact, self-describing byte stream and a reader sets them back through
// the same declarations. A class registry finds classes by name when a stream names them.
//
// Format (little endian): "VXPS", format version (uint16), the root class name, then the root
// object's properties. Each property is a value type tag, its name and its value; an object
// ends with the end tag. Every value says how long it is, so a reader skips the properties it
// does not know, and later versions may add types and properties. Reading first parses and
// checks the whole object; damaged input raises EPropStreamError before anything is set.

#include "base/vxClasses.h"
#include "base/vxSysUtils.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <typeinfo>
#include <vector>

class TStream;
class TStringList;

// Damaged or foreign data, or a value of the wrong type read by custom data.
class EPropStreamError : public Exception {
public:
  using Exception::Exception;
};

// A class asked for by name that nobody registered: "Class X not found".
class EClassNotFound : public Exception {
public:
  using Exception::Exception;
};

// ---- Class registry -----------------------------------------------------------------------

struct TPersistentClass {
  std::string Name;
  const std::type_info* Type = nullptr;
  // Makes a new object of the class; empty for classes that need constructor arguments (their
  // users keep a table of their own and use the registry to tell names apart).
  std::function<std::unique_ptr<TPersistent>()> Create;
};

// Registers (or replaces) a class under its name. Process-wide, guarded by a lock.
void RegisterClass(const TPersistentClass& persistentClass);
template <class T> void RegisterClass(const std::string& name) {
  if constexpr (std::is_default_constructible_v<T>)
    RegisterClass(TPersistentClass{name, &typeid(T), [] { return std::unique_ptr<TPersistent>(new T()); }});
  else
    RegisterClass(TPersistentClass{name, &typeid(T), {}});
}
void UnRegisterClass(const std::string& name);
// Null when not registered (names compare without letter case).
const TPersistentClass* GetClass(const std::string& name);
// Raises EClassNotFound when not registered.
const TPersistentClass& FindClass(const std::string& name);

// ---- Values of custom data ----------------------------------------------------------------

enum TValueType : uint8_t {
  vaNull = 0, // the end of an object or of a list
  vaString = 1,
  vaInt32 = 2,
  vaInt64 = 3,
  vaBoolean = 4,
  vaDouble = 5,
  vaIdent = 6,      // an enumeration member by name
  vaSet = 7,        // names of the members present
  vaStringList = 8, // count, then the strings
  vaObject = 9,     // properties up to vaNull
  vaCollection = 10,
  vaList = 11, // values up to vaNull
};

// Writes the values of a custom property (DefineData).
class TValueWriter {
public:
  virtual ~TValueWriter() = default;
  virtual void WriteString(const std::string& value) = 0;
  virtual void WriteInteger(int32_t value) = 0;
  virtual void WriteInt64(int64_t value) = 0;
  virtual void WriteBoolean(bool value) = 0;
  virtual void WriteDouble(double value) = 0;
  virtual void WriteIdent(const std::string& value) = 0;
  virtual void WriteListBegin() = 0;
  virtual void WriteListEnd() = 0;
};

// Reads them back in the same order. Reading a value of another type raises EPropStreamError.
class TValueReader {
public:
  virtual ~TValueReader() = default;
  virtual TValueType NextValue() const = 0; // vaNull at the end of a list or of the values
  virtual std::string ReadString() = 0;
  virtual int32_t ReadInteger() = 0;
  virtual int64_t ReadInt64() = 0;
  virtual bool ReadBoolean() = 0;
  virtual double ReadDouble() = 0;
  virtual std::string ReadIdent() = 0;
  virtual void ReadListBegin() = 0;
  virtual void ReadListEnd() = 0; // skips what is left of the list
  bool EndOfList() const { return NextValue() == vaNull; }
  virtual void SkipValue() = 0;
};

// ---- Declaring properties -----------------------------------------------------------------

// DefineProperties(TFiler&) of an object calls one of these per streamed property. A writer
// calls the getters; a reader calls the setters of the properties found in the stream, so
// every setter's rule applies and a property absent from the stream keeps its value.
class TFiler {
public:
  virtual ~TFiler() = default;
  virtual bool Reading() const = 0;

  virtual void String(const std::string& name, std::function<std::string()> get,
                      std::function<void(const std::string&)> set) = 0;
  virtual void Integer(const std::string& name, std::function<int32_t()> get,
                       std::function<void(int32_t)> set) = 0;
  virtual void Int64(const std::string& name, std::function<int64_t()> get,
                     std::function<void(int64_t)> set) = 0;
  virtual void Boolean(const std::string& name, std::function<bool()> get, std::function<void(bool)> set) = 0;
  virtual void Double(const std::string& name, std::function<double()> get,
                      std::function<void(double)> set) = 0;
  // An enumeration streamed by the names of its members (names[i] is member i); a stored name
  // that is not in the table leaves the property as it is.
  virtual void Enum(const std::string& name, std::span<const char* const> names, std::function<int()> get,
                    std::function<void(int)> set) = 0;
  // A set of enumeration members as a bit mask (bit i is member names[i]); unknown names are
  // dropped.
  virtual void Set(const std::string& name, std::span<const char* const> names, std::function<uint32_t()> get,
                   std::function<void(uint32_t)> set) = 0;
  // The strings of a list (not the objects beside them); reading replaces the entries.
  virtual void StringList(const std::string& name, TStringList& list) = 0;
  // A nested object, filled through its own DefineProperties. Reading keeps the object and
  // sets the properties found.
  virtual void Object(const std::string& name, TPersistent& object) = 0;
  // A collection: reading clears it and adds one item per stored item (inside one update).
  virtual void Collection(const std::string& name, TCollection& collection) = 0;
  // A property whose values the object writes and reads itself; written only when hasData.
  virtual void DefineData(const std::string& name, std::function<void(TValueReader&)> read,
                          std::function<void(TValueWriter&)> write, bool hasData) = 0;

  // Shorthands for plain fields (no setter rule).
  void Field(const std::string& name, std::string& value);
  void Field(const std::string& name, int32_t& value);
  void Field(const std::string& name, int64_t& value);
  void Field(const std::string& name, bool& value);
  void Field(const std::string& name, double& value);
};

// ---- Reading and writing ------------------------------------------------------------------

// Writes object's properties at the stream's position.
void WriteProperties(TPersistent& object, TStream& stream);
// Reads properties from the stream's position (the data is self-delimiting). A component is
// in csLoading meanwhile and gets Loaded() afterwards. Raises EPropStreamError on damaged
// data, leaving the object unchanged.
void ReadProperties(TPersistent& object, TStream& stream);

std::string SaveProperties(TPersistent& object);
void LoadProperties(TPersistent& object, const std::string& data);

// Format version written by this build; a reader accepts this and every older one.
constexpr uint16_t PropStreamVersion = 1;
