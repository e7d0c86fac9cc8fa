#include "http/vxConfig.h"

// Out of line so that the class's vtable has one home.
TvxConfigObject::~TvxConfigObject() = default;
