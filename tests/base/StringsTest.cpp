/*
 * Pins down how TStringList keeps text lines, the object or integer attached to each, name=value
 * entries and change notifications. The tests edit a list step by step and compare it through the
 * Entries helper, so each expectation builds on the edits before it. The last test sends a list
 * through a memory stream and back.
 */
#include "base/vxStream.h"
#include "base/vxStrings.h"

#include "base/TestSupport.h"

#include <gtest/gtest.h>

TEST(StringList, EntriesKeepTheirValuesThroughEdits) {
  TStringList list;
  int a = 0, b = 0;
  EXPECT_EQ(list.AddObject("a", &a), 0);
  EXPECT_EQ(list.AddInteger("c", 12029), 1);
  list.InsertObject(1, "b", &b);
  EXPECT_EQ(Entries(list), (Lines{"a", "b", "c"}));
  EXPECT_EQ(list.Objects(1), &b);
  EXPECT_EQ(list.Integers(2), 12029);
  EXPECT_EQ(list.IndexOfObject(&b), 1);
  EXPECT_EQ(list.IndexOfInteger(12029), 2);
  // The target index is the one after removal: taking "a" out leaves b, c, and index 2 is then the
  // end.
  list.Move(0, 2);
  EXPECT_EQ(Entries(list), (Lines{"b", "c", "a"}));
  EXPECT_EQ(list.Objects(2), &a);
  // The swap gives c, b, a, and deleting the first entry leaves b, a, each with its own object.
  list.Exchange(0, 1);
  list.Delete(0);
  EXPECT_EQ(Entries(list), (Lines{"b", "a"}));
  EXPECT_EQ(list.Objects(0), &b);
  // Replacing the text of an entry keeps the object attached to it.
  list.SetStrings(1, "z");
  EXPECT_EQ(list.Objects(1), &a);

  for (int bad : {-1, 2}) {
    EXPECT_THROW(list.Strings(bad), EStringListError);
    EXPECT_THROW(list.Delete(bad), EStringListError);
  }
  // With two entries, index 2 is valid for Insert, where it appends, but not for Strings or
  // Delete.
  EXPECT_THROW(list.Insert(3, "x"), EStringListError);
  EXPECT_NO_THROW(list.Insert(2, "end"));
}

TEST(StringList, SearchIgnoresCaseUnlessAsked) {
  TStringList list;
  list.SetText("Content-Type: text/plain\r\nHost=example\r\nhost=second\r\n");
  EXPECT_EQ(list.IndexOf("content-type: TEXT/plain"), 0);
  EXPECT_EQ(list.IndexOfName("HOST"), 1);
  EXPECT_EQ(list.Values("HoSt"), "example");
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOf("content-type: TEXT/plain"), -1);
  // With case respected "Host" at 1 no longer matches, so the search goes on to "host" at 2.
  EXPECT_EQ(list.IndexOfName("host"), 2);
  EXPECT_EQ(list.IndexOf("missing"), -1);
}

TEST(StringList, NameValueEntries) {
  TStringList list;
  list.Add("a=1");
  list.Add("plain");
  // The name ends at the first "=", so the rest, "=2", is the value.
  list.Add("b==2");
  EXPECT_EQ(list.Names(0), "a");
  EXPECT_EQ(list.Names(1), "plain");
  EXPECT_EQ(list.ValueFromIndex(1), "");
  EXPECT_EQ(list.Values("b"), "=2");
  EXPECT_EQ(list.Values("plain"), "");
  // Setting a value replaces the existing entry, appends one for a new name, and removes the entry
  // when the value is empty.
  list.SetValues("a", "x");
  list.SetValues("c", "3");
  list.SetValues("b", "");
  EXPECT_EQ(Entries(list), (Lines{"a=x", "plain", "c=3"}));
}

TEST(StringList, TextSplitsOnEveryLineBreakAndJoinsWithCrLf) {
  // A break ends a line rather than starting another, so "a\r\n" is one entry. In "b\r\r\n" the
  // first CR ends "b" and the CR LF pair then ends an empty line.
  const struct {
    const char* Text;
    Lines Expected;
  } cases[] = {{"", {}},
               {"a", {"a"}},
               {"a\r\n", {"a"}},
               {"\r\n", {""}},
               {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
               {"a\n\nb\r\r\n", {"a", "", "b", ""}},
               {"\n\n", {"", ""}}};
  for (const auto& c : cases) {
    TStringList list;
    list.SetText(c.Text);
    EXPECT_EQ(Entries(list), c.Expected) << c.Text;
  }
  TStringList list;
  list.SetText("x\ny");
  EXPECT_EQ(list.Text(), "x\r\ny\r\n");
  EXPECT_EQ(list.DelimitedText(','), "x,y");
}

TEST(StringList, ChangeNotificationsAreBracketed) {
  TStringList list;
  int changes = 0, changings = 0;
  list.OnChange = [&](TStringList* sender) {
    EXPECT_EQ(sender, &list);
    ++changes;
  };
  list.OnChanging = [&](TStringList*) { ++changings; };
  list.Add("a");
  list.Add("b");
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(changings, 2);

  // Updates nest: both handlers run once for the outer pair, so two edits raise each count from 2
  // to 3.
  list.BeginUpdate();
  list.BeginUpdate();
  list.Add("c");
  list.Delete(0);
  list.EndUpdate();
  EXPECT_EQ(changes, 2);
  list.EndUpdate();
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(changings, 3);
  list.EndUpdate(); // unbalanced: ignored
  EXPECT_EQ(list.UpdateCount(), 0);

  // A whole text or a copy is one change.
  list.SetText("1\n2\n3");
  EXPECT_EQ(changes, 4);
  TStringList other;
  other.Add("q");
  list.Assign(other);
  EXPECT_EQ(changes, 5);
  EXPECT_EQ(Entries(list), Lines{"q"});
}

TEST(StringList, CopiesTakeEntriesNotHandlers) {
  TStringList list;
  int changes = 0;
  list.OnChange = [&](TStringList*) { ++changes; };
  list.AddInteger("a", 7);
  TStringList copy(list);
  copy.Add("b");
  // The count stays at 1 because the copy has no handler to call.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(copy.Integers(0), 7);
  EXPECT_TRUE(copy.Equals(copy));
  EXPECT_FALSE(copy.Equals(list));
  // Adding a list to itself has to stop at the entries present at the start, or it would keep
  // reading what it appends.
  list.AddStrings(list);
  EXPECT_EQ(Entries(list), (Lines{"a", "a"}));
}

TEST(StringList, StreamsRoundTrip) {
  TStringList list;
  list.SetText("one\ntwo");
  TMemoryStream stream;
  list.SaveToStream(stream);
  // Each line gains CR LF, the last one too: 3 + 2 + 3 + 2 = 10 bytes.
  EXPECT_EQ(stream.Size(), 10);
  stream.SetPosition(0);
  TStringList loaded;
  loaded.LoadFromStream(stream);
  EXPECT_TRUE(loaded.Equals(list));
}
