#include "base/vxClasses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---- Assign -------------------------------------------------------------------------------

class TPoint : public TPersistent {
public:
  int X = 0, Y = 0;
  void Assign(const TPersistent* source) override {
    if (const auto* point = dynamic_cast<const TPoint*>(source)) {
      X = point->X;
      Y = point->Y;
      return;
    }
    TPersistent::Assign(source);
  }
};

class TSize : public TPersistent {
public:
  int Width = 0;

protected:
  // A size knows how to become a point, the point does not know sizes.
  void AssignTo(TPersistent* dest) const override {
    if (auto* point = dynamic_cast<TPoint*>(dest)) {
      point->X = Width;
      return;
    }
    TPersistent::AssignTo(dest);
  }
};

TEST(ClassesPersistent, AssignCopiesKnownClassesAndAsksTheSourceOtherwise) {
  TPoint a, b;
  b.X = 3;
  b.Y = 4;
  a.Assign(&b);
  EXPECT_EQ(a.X, 3);
  EXPECT_EQ(a.Y, 4);

  TSize size;
  size.Width = 9;
  a.Assign(&size);
  EXPECT_EQ(a.X, 9);
}

TEST(ClassesPersistent, UnrelatedOrMissingSourceRaisesAssignError) {
  struct TCase {
    const TPersistent* source;
    std::string message;
  };
  TPoint point;
  TSize size;
  const TCase cases[] = {
      {&point, "Cannot assign a TPoint to a TSize"},
      {nullptr, "Cannot assign a nil to a TSize"},
  };
  for (const TCase& c : cases) {
    try {
      size.Assign(c.source);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const EAssignError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

// ---- Components ---------------------------------------------------------------------------

// Records what happens to it into a shared log.
class TProbe : public TComponent {
public:
  TProbe(TComponent* owner, std::string name, std::vector<std::string>& log, bool* destroyed = nullptr)
      : TComponent(owner), FLog(log), FDestroyed(destroyed) {
    SetName(name);
  }
  ~TProbe() override {
    FLog.push_back("destroy " + Name());
    if (FDestroyed) *FDestroyed = true;
  }
  void Notification(TComponent* component, TOperation operation) override {
    TComponent::Notification(component, operation);
    if (component == this) return;
    std::string entry = Name() + (operation == opInsert ? " +" : " -") + component->Name();
    if (component->HasState(csDestroying)) entry += " (destroying)";
    FLog.push_back(entry);
  }

private:
  std::vector<std::string>& FLog;
  bool* FDestroyed;
};

TEST(ClassesComponent, OwnerDestroysWhatItOwnsAndChildrenDestroyedFirstLeaveIt) {
  std::vector<std::string> log;
  bool aGone = false, bGone = false;
  auto owner = std::make_unique<TComponent>(nullptr);
  new TProbe(owner.get(), "a", log, &aGone); // owned by owner
  auto* b = new TProbe(owner.get(), "b", log, &bGone);
  ASSERT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owner->FindComponent("B"), b) << "names compare without letter case";
  EXPECT_EQ(b->ComponentIndex(), 1);

  delete b;
  EXPECT_TRUE(bGone);
  EXPECT_EQ(owner->ComponentCount(), 1);
  owner.reset(); // destroys a, never b again
  EXPECT_TRUE(aGone);
}

TEST(ClassesComponent, SiblingsHearOfInsertsAndRemovalsThroughTheOwner) {
  std::vector<std::string> log;
  TProbe owner(nullptr, "owner", log);
  auto* a = new TProbe(&owner, "a", log);
  new TProbe(&owner, "b", log);
  log.clear();
  delete a;
  EXPECT_EQ(log, (std::vector<std::string>{"destroy a", "b -a (destroying)", "owner -a (destroying)"}));
}

TEST(ClassesComponent, FreeNotificationTellsTheWatcherBeforeOwnedPartsGo) {
  std::vector<std::string> log;
  TProbe watcher(nullptr, "watcher", log);
  auto* watched = new TProbe(nullptr, "watched", log);
  new TProbe(watched, "part", log);
  watched->FreeNotification(&watcher);
  log.clear();
  delete watched;
  EXPECT_EQ(log,
            (std::vector<std::string>{"destroy watched", "watcher -watched (destroying)", "destroy part"}));

  // Asked and withdrawn: nothing arrives.
  auto* other = new TProbe(nullptr, "other", log);
  other->FreeNotification(&watcher);
  other->RemoveFreeNotification(&watcher);
  log.clear();
  delete other;
  EXPECT_EQ(log, (std::vector<std::string>{"destroy other"}));
}

TEST(ClassesComponent, AWatcherDestroyedFirstIsForgottenByTheWatched) {
  std::vector<std::string> log;
  auto watched = std::make_unique<TProbe>(nullptr, "watched", log);
  {
    TProbe watcher(nullptr, "watcher", log);
    watched->FreeNotification(&watcher);
    log.clear();
  }
  // Symmetric bookkeeping: the watched one heard of the watcher's end and tells nobody now.
  EXPECT_EQ(log, (std::vector<std::string>{"destroy watcher", "watched -watcher (destroying)"}));
  log.clear();
  watched.reset();
  EXPECT_EQ(log, (std::vector<std::string>{"destroy watched"}));
}

TEST(ClassesComponent, AWatchingSiblingHearsOnceAlsoWhenTheOwnerGoes) {
  for (const bool ownerGoes : {false, true}) {
    SCOPED_TRACE(ownerGoes ? "owner destroyed" : "watched destroyed");
    std::vector<std::string> log;
    auto owner = std::make_unique<TComponent>(nullptr);
    auto* watcher = new TProbe(owner.get(), "watcher", log);
    auto* watched = new TProbe(owner.get(), "watched", log);
    watched->FreeNotification(watcher);
    log.clear();
    if (ownerGoes)
      owner.reset(); // the last one, watched, goes first
    else
      delete watched;
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(std::count(log.begin(), log.end(), "watcher -watched (destroying)"), 1);
  }
}

TEST(ClassesComponent, OwnedMemberHeldByUniquePtrIsFreedOnce) {
  struct TOwner : TComponent {
    TOwner() : TComponent(nullptr), Child(std::make_unique<TComponent>(this)) {}
    std::unique_ptr<TComponent> Child;
  };
  auto owner = std::make_unique<TOwner>();
  EXPECT_EQ(owner->ComponentCount(), 1);
  owner.reset(); // the member leaves the list before the owner empties it (ASan checks)
}

TEST(ClassesComponent, StateFlagsNamesAndOwnershipMoves) {
  TComponent root(nullptr);
  auto* child = new TComponent(&root);
  auto* other = new TComponent(&root);
  child->SetName("Edit1");
  EXPECT_THROW(other->SetName("edit1"), EComponentError);
  EXPECT_TRUE(other->Name().empty());

  root.SetDesigning(true);
  EXPECT_TRUE(child->HasState(csDesigning));
  child->IncludeState(csLoading);
  child->Loaded();
  EXPECT_FALSE(child->HasState(csLoading));

  TComponent newOwner(nullptr);
  newOwner.InsertComponent(child);
  EXPECT_EQ(child->Owner(), &newOwner);
  EXPECT_EQ(root.ComponentCount(), 1);
  EXPECT_THROW(root.Components(5), EListError);
  root.RemoveComponent(other);
  EXPECT_EQ(other->Owner(), nullptr);
  delete other;
}

// ---- Collections --------------------------------------------------------------------------

class TNamedItem : public TCollectionItem {
public:
  std::string Value;
  void Assign(const TPersistent* source) override {
    if (const auto* item = dynamic_cast<const TNamedItem*>(source)) {
      Value = item->Value;
      Changed(false);
      return;
    }
    TCollectionItem::Assign(source);
  }
  void Touch() { Changed(false); }
};

class TNamedCollection : public TCollection {
public:
  std::vector<std::string> Log;
  TNamedItem* Add() { return static_cast<TNamedItem*>(TCollection::Add()); }
  TNamedItem* At(int index) const { return static_cast<TNamedItem*>(Items(index)); }

protected:
  std::unique_ptr<TCollectionItem> CreateItem() override { return std::make_unique<TNamedItem>(); }
  void Update(TCollectionItem* item) override {
    Log.push_back(item ? "update " + std::to_string(item->Index()) : "update all");
  }
};

TEST(ClassesCollection, AddInsertDeleteKeepIndexesAndIds) {
  TNamedCollection list;
  TNamedItem* a = list.Add();
  TNamedItem* c = list.Add();
  auto* b = static_cast<TNamedItem*>(list.Insert(1));
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.At(1), b);
  EXPECT_EQ(c->Index(), 2);
  EXPECT_EQ(b->Collection(), &list);
  EXPECT_EQ(list.FindItemID(c->ID()), c);
  EXPECT_NE(a->ID(), c->ID());

  list.Delete(0);
  EXPECT_EQ(b->Index(), 0);
  EXPECT_EQ(c->Index(), 1);
  delete b; // an item destroyed directly leaves its collection
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(c->Index(), 0);

  c->SetIndex(5); // clamped
  EXPECT_EQ(c->Index(), 0);
  EXPECT_THROW(list.Items(1), EListError);
  EXPECT_THROW(list.Insert(3), EListError);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(ClassesCollection, UpdatesAreBracketedByBeginAndEndUpdate) {
  TNamedCollection list;
  TNamedItem* item = list.Add();
  list.Add();
  list.Log.clear();

  item->Touch();
  EXPECT_EQ(list.Log, (std::vector<std::string>{"update 0"}));

  list.Log.clear();
  list.BeginUpdate();
  list.BeginUpdate();
  item->Touch();
  list.Add();
  list.EndUpdate();
  EXPECT_TRUE(list.Log.empty());
  list.EndUpdate();
  EXPECT_EQ(list.Log, (std::vector<std::string>{"update all"}));

  list.Log.clear();
  list.EndUpdate(); // unbalanced: ignored
  list.Clear();     // one update for the whole clear
  EXPECT_EQ(list.Log, (std::vector<std::string>{"update all"}));
}

TEST(ClassesCollection, AssignCopiesItemsThroughTheFactory) {
  TNamedCollection source, target;
  source.Add()->Value = "x";
  source.Add()->Value = "y";
  target.Add()->Value = "old";
  target.Assign(&source);
  ASSERT_EQ(target.Count(), 2);
  EXPECT_EQ(target.At(0)->Value, "x");
  EXPECT_EQ(target.At(1)->Value, "y");
  EXPECT_NE(target.At(0), source.At(0));

  TPoint point;
  EXPECT_THROW(target.Assign(&point), EAssignError);
  EXPECT_EQ(target.UpdateCount(), 0);
}

TEST(ClassesCollection, ItemsMoveBetweenCollections) {
  TNamedCollection first, second;
  TNamedItem* item = first.Add();
  item->SetCollection(&second);
  EXPECT_EQ(first.Count(), 0);
  EXPECT_EQ(second.At(0), item);
  EXPECT_EQ(item->GetOwner(), &second);
  item->SetCollection(nullptr); // the caller owns it now
  std::unique_ptr<TNamedItem> owned(item);
  EXPECT_EQ(second.Count(), 0);
  EXPECT_EQ(owned->Index(), -1);
}

// Items whose constructor joins the collection, as transfer items do.
class TJoiningItem : public TCollectionItem {
public:
  explicit TJoiningItem(TCollection* collection) : TCollectionItem(collection) {}
};

class TJoiningCollection : public TCollection {
public:
  std::vector<std::string> Log;

protected:
  std::unique_ptr<TCollectionItem> CreateItem() override { return std::make_unique<TJoiningItem>(this); }
  void Notify(TCollectionItem* item, TCollectionNotification action) override {
    static const char* const names[] = {"added", "extracting", "deleting"};
    Log.push_back(std::string(names[action]) + " " + std::to_string(item->Index()));
  }
};

TEST(ClassesCollection, ItemsThatJoinInTheirConstructorAreTakenOverOnce) {
  TJoiningCollection list;
  TCollectionItem* first = list.Add();
  TCollectionItem* second = list.Insert(0);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Items(0), second);
  EXPECT_EQ(first->Index(), 1);
  EXPECT_EQ(list.Log, (std::vector<std::string>{"added 0", "added 1"}));
  list.Log.clear();
  list.Delete(1);
  EXPECT_EQ(list.Log, (std::vector<std::string>{"deleting 1", "extracting 1"}));
}

} // namespace
