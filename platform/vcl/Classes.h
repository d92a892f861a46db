#pragma once
// The component base: a component may have an owner, which deletes the
// components it still owns when it is destroyed. A component deleted earlier
// leaves its owner's list first, so nothing is deleted twice.
//
// Part of the control layer (its classes derive from it) but apart from the
// controls, as the library's Classes unit is: the serial driver is a
// component too and is built without any window toolkit.
#include <string>
#include <vector>

namespace vcl {

class TObject {
public:
    virtual ~TObject() = default;
};

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* owner);
    ~TComponent() override;

    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return FOwner; }
    const std::vector<TComponent*>& Components() const { return FComponents; }

protected:
    // Deletes the owned components now (a form does this before its window goes).
    void DestroyComponents();

private:
    TComponent* FOwner;
    std::vector<TComponent*> FComponents;
};

} // namespace vcl
