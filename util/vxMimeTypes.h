#pragma once
// The media type of a file by its extension, for stores that serve what they keep with the type they
// were given (an object store behind a CDN): the system's table (/etc/mime.types) where present, over a
// built-in table of the common web types, so a machine without the table still publishes a working site.
//
//   const TvxMimeTypes types = TvxMimeTypes::FromSystem();
//   types.TypeOf("css/site.css");   // "text/css"; "application/octet-stream" when unknown

#include <string>
#include <string_view>
#include <unordered_map>

class TvxMimeTypes {
public:
  // The built-in table alone.
  TvxMimeTypes();
  // The built-in table, then the lines of a mime.types file over it ("type ext ext ..."; "#" comments).
  static TvxMimeTypes FromFile(const std::string& path);
  static TvxMimeTypes FromSystem() { return FromFile("/etc/mime.types"); }

  void AddLines(std::string_view text);
  // By the last extension of the name's last segment, in any letter case.
  std::string TypeOf(std::string_view fileName) const;

  static constexpr std::string_view kDefaultType = "application/octet-stream";

private:
  std::unordered_map<std::string, std::string> ByExtension_; // lower-case extension without the dot
};
