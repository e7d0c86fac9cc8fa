/*
 * Implements copying between persistent objects, the ownership tree of components and the lists of
 * collection items. A copy starts in Assign and bounces to the source's AssignTo, so either class
 * may supply the knowledge. A component and its owner point at each other; both links change
 * together in InsertOwned and RemoveOwned, and a removal that is announced goes through
 * Notification before the link is cut. Collections work alike with InsertItem and RemoveItem,
 * which keep an item's stored index equal to its position and end in Changed, held back while the
 * update count is not zero.
 */
#include "base/vxClasses.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

// ---- TPersistent --------------------------------------------------------------------------

void TPersistent::Assign(const TPersistent* source) {
  // AssignError does not return, so the null source is not dereferenced below.
  if (!source) AssignError(nullptr);
  source->AssignTo(this);
}

// Reached when neither class knew the other. The error is raised on dest, so that the message
// names this object as the source.
void TPersistent::AssignTo(TPersistent* dest) const {
  dest->AssignError(this);
}

void TPersistent::AssignError(const TPersistent* source) const {
  const std::string sourceName = source ? source->ClassName() : "nil";
  throw EAssignError("Cannot assign a " + sourceName + " to a " + ClassName());
}

namespace {
// "ns::(anonymous namespace)::TFoo" -> "TFoo": the registry and messages use bare class names.
std::string WithoutScope(const std::string& name) {
  // Only a "::" outside brackets moves start: "a::TBox<b::TItem>" sets it to 3 and yields
  // "TBox<b::TItem>".
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<' || name[i] == '(') ++depth;
    if (name[i] == '>' || name[i] == ')') --depth;
    if (depth == 0 && name[i] == ':' && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}
} // namespace

std::string TPersistent::ClassName() const {
  // While a constructor or destructor runs, typeid names the class whose body is running, not the
  // final one.
  const char* mangled = typeid(*this).name();
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? WithoutScope(demangled.get()) : std::string(mangled);
}

void TPersistent::DefineProperties(TFiler&) {}

// ---- TComponent ---------------------------------------------------------------------------

TComponent::TComponent(TComponent* owner) {
  if (owner) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  Destroying();
  NotifyFreeNotifiesOfRemoval();
  DestroyComponents();
  // An owner that is deleting this component has already set FOwner to null, so it is not called
  // back here.
  if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::SetName(const std::string& name) {
  if (name == FName) return;
  if (!name.empty() && FOwner) {
    const TComponent* other = FOwner->FindComponent(name);
    // FindComponent ignores letter case, so renaming "edit1" to "Edit1" finds this very component,
    // which is no clash.
    if (other && other != this) throw EComponentError("A component named " + name + " already exists");
  }
  FName = name;
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return FComponents[static_cast<size_t>(index)];
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  // Several components may be unnamed, so an empty name must not match the first of them.
  if (name.empty()) return nullptr;
  for (TComponent* component : FComponents)
    if (SameText(component->FName, name)) return component;
  return nullptr;
}

int TComponent::ComponentIndex() const {
  if (!FOwner) return -1;
  const auto& list = FOwner->FComponents;
  const auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

void TComponent::InsertComponent(TComponent* component) {
  if (!component || component->FOwner == this) return;
  // Checked before the former owner lets go: on a clash the component keeps its place there.
  if (!component->FName.empty() && FindComponent(component->FName))
    throw EComponentError("A component named " + component->FName + " already exists");
  if (component->FOwner) component->FOwner->RemoveComponent(component);
  InsertOwned(component);
  Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  if (!component || component->FOwner != this) return;
  // Sent while component is still listed, so the forwarding reaches its siblings and the component
  // itself.
  Notification(component, opRemove);
  RemoveOwned(component);
}

void TComponent::InsertOwned(TComponent* component) {
  FComponents.push_back(component);
  component->FOwner = this;
}

void TComponent::RemoveOwned(TComponent* component) {
  std::erase(FComponents, component);
  component->FOwner = nullptr;
}

void TComponent::DestroyComponents() {
  // The list is read afresh on each pass, because callbacks and destructors may remove other
  // components from it.
  while (!FComponents.empty()) {
    TComponent* component = FComponents.back();
    // Without a FreeNotification request the component is unlinked silently, which saves a walk
    // over the remaining siblings. Either branch clears FOwner before the delete.
    if (component->FNoticeOnRemoval)
      RemoveComponent(component); // siblings that watch it are told through this owner
    else
      RemoveOwned(component);
    delete component; // the ownership the framework describes: the owner frees what it owns
  }
}

void TComponent::SetDesigning(bool value) {
  if (value)
    FComponentState.insert(csDesigning);
  else
    FComponentState.erase(csDesigning);
  for (TComponent* component : FComponents)
    component->SetDesigning(value);
}

void TComponent::Destroying() {
  // Stops a second walk when a subclass destructor or the owner has already marked this subtree.
  if (HasState(csDestroying)) return;
  FComponentState.insert(csDestroying);
  for (TComponent* component : FComponents)
    component->Destroying();
}

void TComponent::Loaded() {
  FComponentState.erase(csLoading);
}

void TComponent::FreeNotification(TComponent* component) {
  if (!component || component == this) return;
  // Set for siblings too, since DestroyComponents reads it to decide whether to announce the
  // removal.
  FNoticeOnRemoval = true;
  // A sibling already hears of this component's end through the common owner.
  if (FOwner && component->FOwner == FOwner) return;
  // Each side lists the other once, so whichever dies first can strike itself from the survivor's
  // list and leave no dangling pointer.
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), component) == FFreeNotifies.end())
    FFreeNotifies.push_back(component);
  if (std::find(component->FFreeNotifies.begin(), component->FFreeNotifies.end(), this) ==
      component->FFreeNotifies.end())
    component->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  if (!component) return;
  ForgetFreeNotify(component);
  component->ForgetFreeNotify(this);
}

void TComponent::ForgetFreeNotify(TComponent* component) {
  std::erase(FFreeNotifies, component);
}

void TComponent::NotifyFreeNotifiesOfRemoval() {
  while (!FFreeNotifies.empty()) {
    TComponent* other = FFreeNotifies.back();
    // Unlinked on both sides before the callback, which may itself change this list.
    FFreeNotifies.pop_back();
    other->ForgetFreeNotify(this);
    other->Notification(this, opRemove);
  }
}

void TComponent::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component) RemoveFreeNotification(component);
  // Index loop: a callback may remove components from this list.
  for (size_t i = FComponents.size(); i > 0; --i) {
    // With 5 components, if the first callback removes 3, indexes 3 and 2 are skipped and the walk
    // goes on at 1.
    if (i - 1 >= FComponents.size()) continue;
    FComponents[i - 1]->Notification(component, operation);
  }
}

// ---- TCollectionItem ----------------------------------------------------------------------

TCollectionItem::TCollectionItem(TCollection* collection) {
  // The item joins while only its base part is constructed, so Notify and Update must not rely on
  // its subclass here.
  if (collection) collection->InsertItem(this, collection->Count());
}

TCollectionItem::~TCollectionItem() {
  if (FCollection) FCollection->RemoveItem(this);
}

void TCollectionItem::SetCollection(TCollection* collection) {
  if (collection == FCollection) return;
  if (FCollection) FCollection->RemoveItem(this);
  if (collection) collection->InsertItem(this, collection->Count());
}

void TCollectionItem::SetIndex(int index) {
  if (!FCollection || index == FIndex) return;
  auto& items = FCollection->FItems;
  index = std::clamp(index, 0, FCollection->Count() - 1);
  // The index is the final position: moving A to 2 in A B C D leaves B C D, then B C A D. FIndex
  // keeps the old place until Renumber, which starts at the lower of the two.
  items.erase(items.begin() + FIndex);
  items.insert(items.begin() + index, this);
  FCollection->Renumber(std::min(index, FIndex));
  Changed(true);
}

std::string TCollectionItem::DisplayName() const {
  return ClassName();
}

TPersistent* TCollectionItem::GetOwner() const {
  return FCollection;
}

void TCollectionItem::Changed(bool allItems) {
  if (FCollection) FCollection->ItemChanged(allItems ? nullptr : this);
}

// ---- TCollection --------------------------------------------------------------------------

TCollection::TCollection(TPersistent* owner, TItemFactory itemFactory)
    : FOwner(owner), FItemFactory(std::move(itemFactory)) {}

TCollection::~TCollection() {
  // The subclass is gone: no Update may reach it; Notify reaches only this base.
  FUpdateCount = 1;
  // Clear raises the count to 2 and returns it to 1, so Update is not called.
  Clear();
}

TCollectionItem* TCollection::Items(int index) const {
  if (index < 0 || index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return FItems[static_cast<size_t>(index)];
}

void TCollection::SetItem(int index, const TPersistent* source) {
  Items(index)->Assign(source);
}

std::unique_ptr<TCollectionItem> TCollection::CreateItem() {
  if (FItemFactory) return FItemFactory();
  return std::make_unique<TCollectionItem>();
}

TCollectionItem* TCollection::Add() {
  return Insert(Count());
}

TCollectionItem* TCollection::Insert(int index) {
  if (index < 0 || index > Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  TCollectionItem* item = CreateItem().release(); // owned by this collection from here on
  // CreateItem may return an item already in this collection, one in another collection, or a
  // loose one. The first was appended by its constructor and only needs moving to index.
  if (item->FCollection == this) {
    item->SetIndex(index); // made by a constructor that joins the collection itself
    return item;
  }
  if (item->FCollection) item->SetCollection(nullptr);
  InsertItem(item, index);
  return item;
}

void TCollection::Delete(int index) {
  TCollectionItem* item = Items(index);
  // Sent while the item is still its full class; the cnExtracting that follows comes from its base
  // destructor.
  Notify(item, cnDeleting);
  delete item; // the collection owns its items; the item's destructor unlists it
}

void TCollection::Clear() {
  if (FItems.empty()) return;
  BeginUpdate();
  while (!FItems.empty()) {
    TCollectionItem* item = FItems.back();
    Notify(item, cnDeleting);
    delete item;
  }
  EndUpdate();
}

TCollectionItem* TCollection::FindItemID(int id) const {
  for (TCollectionItem* item : FItems)
    if (item->FID == id) return item;
  return nullptr;
}

void TCollection::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TCollection*>(source);
  if (!other) {
    TPersistent::Assign(source);
    return;
  }
  if (other == this) return;
  // The outer update spans Clear and the copying, so one Update follows at the end. If an item's
  // Assign raises, the items added so far stay.
  InUpdate(*this, [&] {
    Clear();
    for (const TCollectionItem* item : other->FItems)
      Add()->Assign(item);
  });
}

void TCollection::BeginUpdate() {
  ++FUpdateCount;
}

void TCollection::EndUpdate() {
  // An EndUpdate without a matching BeginUpdate is ignored and causes no Update.
  if (FUpdateCount <= 0) return;
  --FUpdateCount;
  Changed();
}

void TCollection::Update(TCollectionItem*) {}

void TCollection::Notify(TCollectionItem*, TCollectionNotification) {}

void TCollection::Changed() {
  if (FUpdateCount == 0) Update(nullptr);
}

void TCollection::ItemChanged(TCollectionItem* item) {
  if (FUpdateCount == 0) Update(item);
}

void TCollection::InsertItem(TCollectionItem* item, int index) {
  FItems.insert(FItems.begin() + index, item);
  item->FCollection = this;
  // The counter only grows, and an item that changes collection gets a new ID from the new one.
  item->FID = FNextID++;
  Renumber(index);
  Notify(item, cnAdded);
  Changed();
}

void TCollection::RemoveItem(TCollectionItem* item) {
  Notify(item, cnExtracting);
  // Read after Notify, so a reordering done by the callback is taken into account.
  const int index = item->FIndex;
  FItems.erase(FItems.begin() + index);
  item->FCollection = nullptr;
  item->FIndex = -1;
  Renumber(index);
  Changed();
}

void TCollection::Renumber(int from) {
  for (size_t i = static_cast<size_t>(std::max(from, 0)); i < FItems.size(); ++i)
    FItems[i]->FIndex = static_cast<int>(i);
}
