#pragma once
// The component framework: persistent objects that copy themselves with Assign, components
// that own other components and tell each other when one is destroyed, and owned collections.

#include "base/vxSysUtils.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class TFiler; // property streaming (base/vxPropStream.h)

// Assign between classes that know nothing of each other: "Cannot assign a X to a Y".
class EAssignError : public Exception {
public:
  using Exception::Exception;
};

// A component name already taken among the owner's components.
class EComponentError : public Exception {
public:
  using Exception::Exception;
};

// Index out of range in a collection: "List index out of bounds (%d)".
class EListError : public Exception {
public:
  using Exception::Exception;
};

// ---- Persistent objects -------------------------------------------------------------------

class TPersistent {
public:
  TPersistent() = default;
  TPersistent(const TPersistent&) = delete;
  TPersistent& operator=(const TPersistent&) = delete;
  virtual ~TPersistent() = default;

  // Copies source into this object. The base asks the source to copy itself (AssignTo); a
  // source that cannot do that raises EAssignError. Overrides handle the classes they know and
  // call the base for the rest. A null source raises EAssignError ("nil" for its name).
  virtual void Assign(const TPersistent* source);

  // The class name used in messages and by the class registry: the C++ class name by default.
  virtual std::string ClassName() const;

  // Declares the streamed properties: the published ones and any data of its own (see
  // base/vxPropStream.h). The base declares nothing; overrides call the base first.
  virtual void DefineProperties(TFiler& filer);

  // The object this one belongs to for naming purposes (a collection's owner, an item's
  // collection); none in the base.
  virtual TPersistent* GetOwner() const { return nullptr; }

protected:
  // Copies this object into dest; the base raises EAssignError naming both classes.
  virtual void AssignTo(TPersistent* dest) const;
  // Raises "Cannot assign a <source> to a <this>".
  [[noreturn]] void AssignError(const TPersistent* source) const;
};

// Runs body between target.BeginUpdate() and target.EndUpdate() (of a collection, a string
// list or anything else with that pair), ending the update also when body raises.
template <class T, class F> void InUpdate(T& target, F&& body) {
  target.BeginUpdate();
  try {
    body();
  } catch (...) {
    target.EndUpdate();
    throw;
  }
  target.EndUpdate();
}

// ---- Components ---------------------------------------------------------------------------

enum TOperation { opInsert, opRemove };

enum TComponentStateFlag {
  csLoading,    // properties are being read from a stored form
  csReading,    // the reader is filling this very component
  csWriting,    // properties are being written
  csDestroying, // the destructor has started
  csDesigning,  // the component lives in a designer
  csUpdating,
};
using TComponentState = std::set<TComponentStateFlag>;

// A component belongs to its owner: the owner's destructor destroys every component it owns;
// a component destroyed earlier leaves its owner's list on the way. A component held in a
// std::unique_ptr by a class that is also its owner is fine: the member is destroyed (and
// leaves the list) before the owner's own component list is emptied.
//
// Destruction: csDestroying is set (also on every owned component), every component that
// asked to be told (FreeNotification) receives Notification(this, opRemove), the owned
// components are destroyed (last first), and finally the owner receives Notification(this,
// opRemove). Notification callbacks reach the notified component's full class; the dying
// component itself is by then only a TComponent.
class TComponent : public TPersistent {
public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;

  TComponent* Owner() const { return FOwner; }
  TPersistent* GetOwner() const override { return FOwner; }

  const std::string& Name() const { return FName; }
  // Raises EComponentError when a sibling (same owner) already has the name (letter case
  // ignored). An empty name is always allowed.
  virtual void SetName(const std::string& name);

  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int index) const; // raises EListError out of range
  TComponent* FindComponent(const std::string& name) const;
  int ComponentIndex() const; // position in the owner's list, -1 without owner

  // Takes over component (removing it from its former owner); opInsert goes to this owner
  // and from there to its components.
  void InsertComponent(TComponent* component);
  // Releases component without destroying it: it has no owner afterwards (opRemove is sent).
  void RemoveComponent(TComponent* component);
  // Destroys every owned component, last first.
  void DestroyComponents();

  const TComponentState& ComponentState() const { return FComponentState; }
  bool HasState(TComponentStateFlag flag) const { return FComponentState.contains(flag); }
  // For readers, designers and tests; the framework sets csDestroying itself.
  void IncludeState(TComponentStateFlag flag) { FComponentState.insert(flag); }
  void ExcludeState(TComponentStateFlag flag) { FComponentState.erase(flag); }
  // Sets csDesigning on this component and, recursively, on every owned one.
  void SetDesigning(bool value);

  // Sets csDestroying here and on every owned component. The destructor does it; a subclass
  // may call it first thing in its own destructor so that callbacks see the flag early.
  void Destroying();

  // After a stored form was read: clears csLoading. Overrides call the base first.
  virtual void Loaded();

  // Asks that component receives Notification(this, opRemove) when this component is
  // destroyed. Symmetric: this component is also told when component goes first. A sibling
  // (same owner) is told once, through the owner's forwarding.
  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);

  // The notification callback. The base forgets a removed component's free notification and
  // forwards the call to every owned component. Overrides call the base.
  virtual void Notification(TComponent* component, TOperation operation);

private:
  void InsertOwned(TComponent* component);
  void RemoveOwned(TComponent* component);
  void NotifyFreeNotifiesOfRemoval();
  void ForgetFreeNotify(TComponent* component);

  TComponent* FOwner = nullptr;
  std::string FName;
  TComponentState FComponentState;
  std::vector<TComponent*> FComponents;   // owned; deleted by DestroyComponents
  std::vector<TComponent*> FFreeNotifies; // not owned; kept symmetric with the other side
  bool FNoticeOnRemoval = false;          // someone asked to hear of this component's end
};

// ---- Collections --------------------------------------------------------------------------

class TCollection;

// An item belongs to at most one collection, which owns and destroys it. Destroying an item
// directly removes it from its collection.
class TCollectionItem : public TPersistent {
public:
  // With a collection, the item appends itself to it (the collection then owns it).
  explicit TCollectionItem(TCollection* collection = nullptr);
  ~TCollectionItem() override;

  TCollection* Collection() const { return FCollection; }
  // Moves the item to another collection (which then owns it), or out of any (the caller then
  // owns it) with nullptr.
  void SetCollection(TCollection* collection);

  int Index() const { return FIndex; } // -1 outside a collection
  // Moves the item inside its collection; out-of-range values are clamped.
  void SetIndex(int index);
  int ID() const { return FID; } // unique within its collection, never reused

  virtual std::string DisplayName() const;
  TPersistent* GetOwner() const override;

protected:
  // Tells the collection that this item (or, with allItems, every item) changed.
  void Changed(bool allItems);

private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  int FIndex = -1;
  int FID = 0;
};

enum TCollectionNotification { cnAdded, cnExtracting, cnDeleting };

class TCollection : public TPersistent {
public:
  using TItemFactory = std::function<std::unique_ptr<TCollectionItem>()>;

  // owner is the object the collection belongs to (GetOwner); not owned. itemFactory makes the
  // items of Add and Insert unless a subclass overrides CreateItem; without either, plain
  // TCollectionItem objects are made.
  explicit TCollection(TPersistent* owner = nullptr, TItemFactory itemFactory = {});
  ~TCollection() override;

  int Count() const { return static_cast<int>(FItems.size()); }
  TCollectionItem* Items(int index) const; // raises EListError out of range
  // Assigns source to the item at index.
  void SetItem(int index, const TPersistent* source);

  TCollectionItem* Add();             // a new item at the end
  TCollectionItem* Insert(int index); // a new item at index (0..Count)
  void Delete(int index);             // destroys the item at index
  void Clear();                       // destroys every item (one Update)
  TCollectionItem* FindItemID(int id) const;

  // Copies a collection: Clear, then one new item per source item, each assigned from it.
  void Assign(const TPersistent* source) override;

  void BeginUpdate();
  // When the count returns to 0, Update(nullptr) runs once.
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  TPersistent* GetOwner() const override { return FOwner; }

protected:
  // The item factory. Subclasses override it to make their own item class. The item may
  // also be constructed with this collection (joining it in its constructor): Add and Insert
  // take it over either way.
  virtual std::unique_ptr<TCollectionItem> CreateItem();
  // Called when an item (or, with nullptr, the whole collection) changed, outside updates.
  virtual void Update(TCollectionItem* item);
  // Called when an item was added, is about to leave (extracting) or to be destroyed.
  virtual void Notify(TCollectionItem* item, TCollectionNotification action);
  // Update(nullptr) unless inside BeginUpdate/EndUpdate.
  void Changed();

private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* item, int index); // takes ownership
  void RemoveItem(TCollectionItem* item);            // gives ownership back
  void Renumber(int from);
  void ItemChanged(TCollectionItem* item);

  TPersistent* FOwner;
  TItemFactory FItemFactory;
  std::vector<TCollectionItem*> FItems; // owned
  int FUpdateCount = 0;
  int FNextID = 0;
};
