#include "platform/vcl/Classes.h"

#include <algorithm>

namespace vcl {

TComponent::TComponent(TComponent* owner) : FOwner(owner) {
    if (FOwner)
        FOwner->FComponents.push_back(this);
}

TComponent::~TComponent() {
    DestroyComponents();
    if (FOwner) {
        auto& siblings = FOwner->FComponents;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
}

void TComponent::DestroyComponents() {
    // Last created goes first; each deletion removes itself from the list.
    while (!FComponents.empty())
        delete FComponents.back();
}

} // namespace vcl
