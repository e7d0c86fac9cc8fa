// The items of a request body: their bytes per content type, the names they write into part
// headers, their sizes, copies, the stored "Items" property and the bytes they take in.

#include "http/vxHttpRequest.h"

#include "base/vxPropStream.h"
#include "http/vxHeaderFieldList.h"

#include "http/HttpRequestTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Returns what a single item contributes, in steps of three bytes. In a multipart request that
// includes the part header but not the boundary lines, which the request adds around the items.
std::string ItemBytes(TvxHttpRequestItem& item) {
  const auto stream = item.CreateDataStream();
  return ReadAllOf(*stream);
}

} // namespace

TEST(RequestItems, FormFieldBytesFollowTheContentType) {
  TvxHttpRequest request;
  // Adding the field to an empty request makes it url-encoded; the later steps change the type by
  // hand to see the same item written differently.
  TvxFormFieldRequestItem* field = request.AddFormField("a", "x y\"z");
  ASSERT_TRUE(request.IsUrlEncoded());
  EXPECT_EQ(ItemBytes(*field), "a=x+y%22z");
  // Without automatic encoding the name and value go out as they stand, so the space and the quote
  // are no longer escaped.
  field->SetAutoEncode(false);
  EXPECT_EQ(ItemBytes(*field), "a=x y\"z");

  request.Header().SetContentType("multipart/form-data");
  EXPECT_EQ(ItemBytes(*field), "Content-Disposition: form-data; name=\"a\"\r\n\r\nx y\"z"); // value as it is

  request.Header().SetContentType("text/plain");
  // A field has a form just in the url-encoded and multipart types. Under any other type, here
  // "text/plain", it yields no bytes, and its size must say 0 too.
  EXPECT_EQ(ItemBytes(*field), "");
  EXPECT_EQ(field->GetDataSize(), 0);
}

TEST(RequestItems, PartHeaderNamesCannotLeaveTheirQuotesOrLine) {
  TvxHttpRequest request;
  // The name on disk really contains a quote and a line break, so this needs a file system that
  // permits them.
  const std::string path = WriteTempFile("evil\"\r\nX-Injected: 1.txt", "data");
  TvxFormFieldRequestItem* field = request.AddFormField("f\"; filename=\"x\r\nX-Injected: 1", "v");
  TvxSubmitFileRequestItem* file = request.AddSubmitFile("n\"\n", path);
  file->SetContentType("text/plain\r\nX-Injected: 2");
  ASSERT_TRUE(request.IsMultipart());

  // A raw quote would close the name early and a raw line break would start a new header line.
  // They become %22, %0D and %0A, while semicolons, colons and spaces stay as they are.
  EXPECT_EQ(ItemBytes(*field),
            "Content-Disposition: form-data; name=\"f%22; filename=%22x%0D%0AX-Injected: 1\"\r\n\r\nv");
  // Escaping touches just what is announced: the file is still opened under its real name, as the
  // content "data" shows. The content type gets the same treatment for its line break.
  EXPECT_EQ(ItemBytes(*file), "Content-Disposition: form-data; name=\"n%22%0A\"; "
                              "filename=\"evil%22%0D%0AX-Injected: 1.txt\"\r\n"
                              "Content-Type: text/plain%0D%0AX-Injected: 2\r\n\r\ndata");
  std::remove(path.c_str());
}

TEST(RequestItems, FileItemAnnouncesTheLastPathComponentAndStreamsTheFile) {
  TvxHttpRequest request;
  // The explicit length 6 keeps the zero byte and what follows it; built from the bare literal,
  // the string would end after "HEL". The test thereby shows that file content is not treated as
  // zero-terminated text.
  const std::string path = WriteTempFile("a b.txt", std::string("HEL\0LO", 6));
  TvxSubmitFileRequestItem* file = request.AddSubmitFile("f", path);
  EXPECT_EQ(file->ContentType(), "application/octet-stream");
  const std::string header = "Content-Disposition: form-data; name=\"f\"; filename=\"a b.txt\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n";
  EXPECT_EQ(ItemBytes(*file), header + std::string("HEL\0LO", 6));
  // The size of a file item covers its part header as well as the six bytes of content.
  EXPECT_EQ(file->GetDataSize(), static_cast<int64_t>(header.size() + 6));

  // Outside a multipart body a file contributes nothing, and is not even opened.
  request.Header().SetContentType("application/x-www-form-urlencoded");
  file->SetFileName(testing::TempDir() + "no such file");
  EXPECT_EQ(file->GetDataSize(), 0);
  request.Header().SetContentType("multipart/form-data");
  // Returning to multipart must discard the 0 measured a moment ago. The size is then taken anew,
  // which opens the file and fails.
  EXPECT_THROW(file->GetDataSize(), EFOpenError);
  std::remove(path.c_str());
}

TEST(RequestItems, LoadDataHandlerSuppliesBinaryAndFileBytesOncePerAsk) {
  TvxHttpRequest request;
  int asked = 0;
  // The handler passes a stream over by filling the unique_ptr, so ownership leaves the handler
  // with it.
  request.OnLoadData = [&](TvxHttpRequest*, TvxHttpRequestItem*, std::unique_ptr<TStream>& data) {
    ++asked;
    data = std::make_unique<TStringStream>("bytes");
  };
  TvxBinaryRequestItem* binary = request.AddBinaryData();
  // Measuring needs the data, so the first size asks the handler once. The size is kept, but the
  // stream is not: reading the bytes afterwards asks a second time.
  EXPECT_EQ(binary->GetDataSize(), 5);
  EXPECT_EQ(binary->GetDataSize(), 5); // cached
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(ItemBytes(*binary), "bytes");
  EXPECT_EQ(asked, 2);

  // A file item whose handler supplies the data never opens its (missing) file.
  TvxSubmitFileRequestItem* file = request.AddSubmitFile("f", "/nonexistent/dir/x.bin");
  // The request is multipart now, so the part header is cut off to leave the bytes the handler
  // supplied.
  EXPECT_EQ(ItemBytes(*file).substr(file->PartHeader().size()), "bytes");

  request.OnLoadData = nullptr;
  // Drops the size of 5 measured with the handler, so that the next call measures without one and
  // finds no data.
  binary->ResetSize();
  EXPECT_EQ(binary->GetDataSize(), 0);
  EXPECT_EQ(binary->GetDataSize(), 0);
}

TEST(RequestItems, TextBytesAreInTheRequestCharSet) {
  // Fixes how the single byte 0xE9 is read: in Windows-1252 it is é, whatever the machine's own
  // setting. In utf-8 the same character takes the two bytes C3 A9.
  const TAnsiCodePageGuard cp("WINDOWS-1252");
  TvxHttpRequest request;
  TvxTextRequestItem* text = request.AddText("");
  EXPECT_EQ(text->GetDataSize(), 0);
  text->SetText("\xE9");
  // No character set is chosen yet, so the byte goes out unconverted and the size is 1.
  EXPECT_EQ(text->GetDataSize(), 1);
  request.Header().SetCharSet("utf-8");
  EXPECT_EQ(text->GetDataSize(), 2); // the header's change dropped the cached size
  EXPECT_EQ(ItemBytes(*text), "\xC3\xA9");
}

TEST(RequestItems, SettersChangeTheRequestOnlyForNewValues) {
  TvxHttpRequest request;
  TvxFormFieldRequestItem* field = request.AddFormField("a", "1");
  int changes = 0;
  // Attached after the field was added, so the counter starts with the setters alone.
  request.OnChanged = [&](TvxHttpRequest*) { ++changes; };
  field->SetFieldValue("1");
  // Automatic encoding is already on for a new item, so this sets nothing new and reports nothing.
  field->SetAutoEncode(true);
  EXPECT_EQ(changes, 0);
  field->SetFieldValue("2");
  EXPECT_EQ(changes, 1);
}

TEST(RequestItems, AssignCopiesFieldsOfTheSameKindAndAutoEncodeOfAny) {
  TvxHttpRequest request;
  TvxFormFieldRequestItem* source = request.AddFormField("n", "v");
  source->SetAutoEncode(false);
  TvxFormFieldRequestItem* target = request.AddFormField("", "");
  target->Assign(source);
  EXPECT_EQ(target->FieldName(), "n");
  EXPECT_EQ(target->FieldValue(), "v");
  EXPECT_FALSE(target->AutoEncode());

  TvxTextRequestItem* text = request.AddText("t");
  // Between different kinds just the setting common to all items is copied: the text stays "t",
  // while automatic encoding is switched off as in the source.
  text->Assign(source);
  EXPECT_EQ(text->Text(), "t");
  EXPECT_FALSE(text->AutoEncode());

  TvxHttpRequestHeader notAnItem;
  EXPECT_THROW(text->Assign(&notAnItem), EAssignError);
  // The refused Assign must leave no open update behind, or later changes of the request would go
  // unreported.
  EXPECT_EQ(request.UpdateCount(), 0);
}

TEST(RequestItems, ItemKindsAreRegisteredInOrder) {
  const std::vector<TvxRequestItemClass> kinds = RequestItemClasses();
  // At least four, not exactly four, because another test in this program registers kinds of its
  // own. The assertion also guards the indexing below.
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds[0].Name, "TvxBinaryRequestItem");
  EXPECT_EQ(kinds[1].Name, "TvxTextRequestItem");
  EXPECT_EQ(kinds[2].Name, "TvxSubmitFileRequestItem");
  EXPECT_EQ(kinds[3].Name, "TvxFormFieldRequestItem");
  // The kinds must also be known to the general class registry; loading stored items fails for a
  // kind that is missing there.
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(GetClass(kinds[static_cast<size_t>(i)].Name), nullptr);
}

// ---- Stored "Items" -----------------------------------------------------------------------------

namespace {

// Sets values that differ from the defaults, such as the content type and automatic encoding on
// the first and last item, so a value lost in storage cannot pass as a default. The quote checks
// that text survives the stored format.
void FillOneOfEachKind(TvxHttpRequest& request) {
  request.AddBinaryData()->SetAutoEncode(false);
  request.AddText("some text");
  TvxSubmitFileRequestItem* file = request.AddSubmitFile("upload", "/data/photo.jpg");
  file->SetContentType("image/jpeg");
  TvxFormFieldRequestItem* field = request.AddFormField("name", "va\"lue");
  field->SetAutoEncode(false);
}

// A text kind that stores too few values: reading it back finds the list ended early.
class TShortItem : public TvxTextRequestItem {
public:
  using TvxTextRequestItem::TvxTextRequestItem;
  // This name is stored with the item and looked up when loading, so it has to equal the name
  // given at registration.
  std::string ClassName() const override { return "TvxTestShortItem"; }
  // Calls the base writer directly and thereby skips the text value, which the reader inherited
  // from the text kind still expects.
  void WriteData(TValueWriter& writer) const override { TvxHttpRequestItem::WriteData(writer); }
};

class TGoneItem : public TvxTextRequestItem {
public:
  using TvxTextRequestItem::TvxTextRequestItem;
  std::string ClassName() const override { return "TvxTestGoneItem"; }
};

} // namespace

TEST(RequestItems, StoredItemsRoundTripKindsFieldsAndOrder) {
  TvxHttpRequest source;
  FillOneOfEachKind(source);
  source.SetBatchSize(1234);
  TvxHttpRequest target;
  // Loading has to replace this item; if it appended instead, five items would be counted below.
  target.AddText("old");
  LoadProperties(target, SaveProperties(source));

  ASSERT_EQ(target.Items().Count(), 4);
  EXPECT_FALSE(target.Items()[0]->AutoEncode());
  EXPECT_NE(dynamic_cast<TvxBinaryRequestItem*>(target.Items()[0]), nullptr);
  auto* text = dynamic_cast<TvxTextRequestItem*>(target.Items()[1]);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->Text(), "some text");
  EXPECT_TRUE(text->AutoEncode());
  auto* file = dynamic_cast<TvxSubmitFileRequestItem*>(target.Items()[2]);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->FieldName(), "upload");
  EXPECT_EQ(file->FileName(), "/data/photo.jpg");
  EXPECT_EQ(file->ContentType(), "image/jpeg");
  auto* field = dynamic_cast<TvxFormFieldRequestItem*>(target.Items()[3]);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->FieldName(), "name");
  EXPECT_EQ(field->FieldValue(), "va\"lue");
  EXPECT_FALSE(field->AutoEncode());
  // Items created while loading belong to the request being loaded.
  EXPECT_EQ(field->GetRequest(), &target);
  EXPECT_EQ(target.BatchSize(), 1234);

  // An empty stored list empties the list it is read into.
  TvxHttpRequest empty;
  LoadProperties(target, SaveProperties(empty));
  EXPECT_EQ(target.Items().Count(), 0);
}

TEST(RequestItems, UnreadableStoredItemsLeaveTheRequestAsItWas) {
  // The registration is not undone at the end of the test, so both kinds stay in the list of item
  // classes for tests that run later.
  RegisterRequestItemClass({"TvxTestShortItem", &typeid(TShortItem),
                            [](TvxHttpRequestItemList* l) { return std::make_unique<TShortItem>(l); }});
  RegisterRequestItemClass({"TvxTestGoneItem", &typeid(TGoneItem),
                            [](TvxHttpRequestItemList* l) { return std::make_unique<TGoneItem>(l); }});

  TvxHttpRequest shortValues;
  // A readable item precedes the bad one, so the fault strikes when loading has already produced
  // something that must be thrown away.
  shortValues.AddFormField("first", "loaded before the fault");
  shortValues.Items().Add(*FindRequestItemClass("TvxTestShortItem"));
  const std::string damaged = SaveProperties(shortValues);

  // Written while its kind was known; the kind then leaves the framework's registry.
  TvxHttpRequest unknown;
  unknown.AddFormField("x", "1");
  unknown.Items().Add(*FindRequestItemClass("TvxTestGoneItem"));
  const std::string withUnknownKind = SaveProperties(unknown);
  // Has to follow the saving above, since the kind must still be known while the data is made.
  UnRegisterClass("TvxTestGoneItem");

  struct TCase {
    const char* Label;
    std::string Data;
  };
  const TCase cases[] = {
      {"values missing", damaged},
      {"kind not registered", withUnknownKind},
      {"truncated", damaged.substr(0, damaged.size() / 2)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TvxHttpRequest target;
    target.AddText("kept");
    target.Header().SetReferer("http://ref/");
    target.SetBatchSize(77);
    int changes = 0;
    target.OnChanged = [&](TvxHttpRequest*) { ++changes; };
    // The three faults may raise different exception types, so the common base is expected.
    EXPECT_THROW(LoadProperties(target, c.Data), Exception);
    ASSERT_EQ(target.Items().Count(), 1);
    EXPECT_EQ(static_cast<TvxTextRequestItem*>(target.Items()[0])->Text(), "kept");
    EXPECT_EQ(target.Header().ContentType(), "");
    EXPECT_EQ(target.Header().Referer(), "http://ref/");
    EXPECT_EQ(target.BatchSize(), 77);
    // A failed load leaves items, header and batch size as they were, so there is no change to
    // report either.
    EXPECT_EQ(changes, 0);
    // The loading state has to be taken back on the failing path too, not just after a successful
    // load.
    EXPECT_FALSE(target.HasState(csLoading));
  }
}

// ---- Received bytes ---------------------------------------------------------------------------

TEST(RequestItems, ReceivedBytesGoToTextFieldsOrTheSaveStream) {
  TvxHttpRequest request;
  std::vector<std::string> added;
  request.OnDataAdded = [&](TvxHttpRequest*, TvxHttpRequestItem*, TStream* data) {
    added.push_back(ReadAllOf(*data));
  };
  const uint8_t bytes[] = {'x', 'a', 'b', 'c'};

  TvxTextRequestItem* text = request.AddText("1");
  // The arguments are a start index and a count: index 1 with count 2 takes "ab", which is
  // appended to the existing "1".
  text->AddData(bytes, 1, 2);
  EXPECT_EQ(text->Text(), "1ab");
  TvxFormFieldRequestItem* field = request.AddFormField("f", "");
  field->AddData(bytes, 0, 4);
  EXPECT_EQ(field->FieldValue(), "xabc");
  // For text and fields the event receives the whole value, including what was there before the
  // received bytes.
  text->NotifyDataAdded();
  field->NotifyDataAdded();

  // Without an OnSaveData stream, binary bytes go nowhere; the first stream receives every later item's.
  TvxBinaryRequestItem* binary = request.AddBinaryData();
  binary->AddData(bytes, 0, 4);
  // With no save stream there is nothing to hand over, so this call reports nothing; the list at
  // the end has three entries, not four.
  binary->NotifyDataAdded();
  int asked = 0;
  request.OnSaveData = [&](TvxHttpRequest*, TvxHttpRequestItem*, std::unique_ptr<TStream>& data) {
    ++asked;
    data = std::make_unique<TMemoryStream>();
  };
  binary->AddData(bytes, 1, 3);
  request.AddSubmitFile("f", "x")->AddData(bytes, 0, 1);
  // The save stream belongs to the request, not to one item. "abc" from the first binary item and
  // "x" from the file item are already in it, so the notice from a third item reads back "abcx".
  request.AddBinaryData()->NotifyDataAdded();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(added, (std::vector<std::string>{"1ab", "xabc", "abcx"}));
}

TEST(RequestItems, ReceivedBytesWithABadIndexRaiseTheListError) {
  TvxHttpRequest request;
  // Gives the binary and file items a place to write, so that their refusal comes from the bad
  // arguments and not from a missing stream.
  request.OnSaveData = [](TvxHttpRequest*, TvxHttpRequestItem*, std::unique_ptr<TStream>& data) {
    data = std::make_unique<TMemoryStream>();
  };
  const uint8_t bytes[] = {'a', 'b'};
  TvxHttpRequestItem* const items[] = {request.AddText("t"), request.AddFormField("f", "v"),
                                       request.AddBinaryData(), request.AddSubmitFile("s", "x")};
  for (TvxHttpRequestItem* item : items) {
    EXPECT_THROW(item->AddData(bytes, -1, 2), EListError) << item->ClassName();
    // A null buffer is refused as soon as bytes are asked for, with the same error as a negative
    // index. A count of zero is accepted and adds nothing.
    EXPECT_THROW(item->AddData(nullptr, 0, 2), EListError) << item->ClassName();
    EXPECT_NO_THROW(item->AddData(bytes, 0, 0)) << item->ClassName();
  }
  // Nothing was taken in by the refused calls.
  EXPECT_EQ(static_cast<TvxTextRequestItem*>(items[0])->Text(), "t");
  EXPECT_EQ(static_cast<TvxFormFieldRequestItem*>(items[1])->FieldValue(), "v");
}

TEST(RequestItems, FileItemTakesNameAndTypeFromAPartHeader) {
  TvxHttpRequest request;
  TvxSubmitFileRequestItem* file = request.AddSubmitFile("old", "/local/file");
  TStringList lines;
  lines.Add("Content-Disposition: form-data; name=\"doc\"; filename=\"r.pdf\"");
  lines.Add("Content-Type: application/pdf");
  TvxHeaderFieldList fields;
  fields.Parse(0, &lines);
  file->AssignPartHeader(fields);
  EXPECT_EQ(file->FieldName(), "doc");
  EXPECT_EQ(file->ContentType(), "application/pdf");
  // The announced "r.pdf" does not replace the local path, which names the file to open when the
  // item is streamed. An item made by CreateItemFromPartHeader, in contrast, does carry the
  // announced name.
  EXPECT_EQ(file->FileName(), "/local/file");
}
