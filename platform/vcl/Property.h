#pragma once
// Field-like members that read through a getter and write through a setter,
// so that control code can say `Edit->Text = "abc";`, `if (Timer->Enabled)`
// or `if (Button->Caption == "OK")`.
//
// A property is bound to its object for life: it cannot be copied, and
// assigning one property to another copies the value, not the binding.
// Where a plain value is needed (a template argument, `auto`, `+` on strings)
// use Get().
#include <functional>
#include <utility>

namespace vcl {

// A property that can only be read.
template <class T> class TReadProperty {
public:
    using Getter = std::function<T()>;

    explicit TReadProperty(Getter get) : FGet(std::move(get)) {}
    TReadProperty(const TReadProperty&) = delete;
    TReadProperty& operator=(const TReadProperty&) = delete;

    T Get() const { return FGet(); }
    operator T() const { return FGet(); }

    // Non-template, so the right-hand side converts to T: a String property
    // compares with a string literal. `!=` and the reversed forms follow.
    friend bool operator==(const TReadProperty& p, const T& value) { return p.Get() == value; }

private:
    Getter FGet;
};

// A property that can be read and written.
template <class T> class TProperty : public TReadProperty<T> {
public:
    using Setter = std::function<void(const T&)>;

    TProperty(typename TReadProperty<T>::Getter get, Setter set)
        : TReadProperty<T>(std::move(get)), FSet(std::move(set)) {}

    void Set(const T& value) { FSet(value); }

    TProperty& operator=(const T& value) {
        FSet(value);
        return *this;
    }
    // Copies the other property's current value.
    TProperty& operator=(const TProperty& other) {
        FSet(other.Get());
        return *this;
    }

private:
    Setter FSet;
};

} // namespace vcl
