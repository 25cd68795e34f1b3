// A small printer with named placeholders: "$name$" is replaced by the value
// set for name; "$$" is a dollar sign.
#ifndef VELKGEN_PRINTER_H
#define VELKGEN_PRINTER_H

#include <map>
#include <stdexcept>
#include <string>

namespace velkgen {

// Builds up generated text in one string: print expands a template and appends the result, raw
// appends text as it stands, so that a dollar sign there needs no doubling, and text gives back
// everything appended so far.
class Printer {
public:
    using Vars = std::map<std::string, std::string>;

    void print(const Vars& vars, const char* text) {
        for (const char* p = text; *p; ++p) {
            if (*p != '$') {
                out_ += *p;
                continue;
            }
            const char* end = p + 1;
            while (*end && *end != '$') ++end;
            if (!*end) throw std::logic_error(std::string("unterminated placeholder in: ") + text);
            std::string name(p + 1, end);
            if (name.empty()) {
                out_ += '$';
            } else {
                // The value goes in as it stands and is not scanned again, so dollar signs inside
                // it are kept.
                auto it = vars.find(name);
                if (it == vars.end()) throw std::logic_error("no value for $" + name + "$");
                out_ += it->second;
            }
            p = end;
        }
    }
    void print(const char* text) { print(Vars(), text); }
    void raw(const std::string& text) { out_ += text; }
    const std::string& text() const { return out_; }

private:
    std::string out_;
};

}  // namespace velkgen

#endif
