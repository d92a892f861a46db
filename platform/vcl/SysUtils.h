#pragma once
// Basic types of the control layer: the string type and the exception class.
#include <exception>
#include <string>

namespace vcl {

// Texts are UTF-8.
using String = std::string;

// The exception class the layer throws and the application shows in its
// error box (TApplication::ShowException).
class Exception : public std::exception {
public:
    explicit Exception(String message) : Message(std::move(message)) {}
    const char* what() const noexcept override { return Message.c_str(); }

    String Message;
};

} // namespace vcl
