#pragma once
// Root of the configurable service objects (the hash classes derive from it). The virtual
// destructor lets an owner free any descendant through a root pointer; Clone-free on purpose:
// these objects are made for one job and freed by their creator.

class TvxConfigObject {
public:
  TvxConfigObject() = default;
  TvxConfigObject(const TvxConfigObject&) = delete;
  TvxConfigObject& operator=(const TvxConfigObject&) = delete;
  virtual ~TvxConfigObject();
};
