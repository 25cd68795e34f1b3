// What a static object reads of type records when the process ends, its
// destructor among the last: each record must read as main read it. It
// prints "read at exit by <who>: <n> records as main read them", or what
// differed, and then exits with 1.
#ifndef READ_AT_EXIT_H
#define READ_AT_EXIT_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "velk/velk.h"

class ReadAtExit {
public:
    explicit ReadAtExit(const char* who) : who_(who) {}
    // `attributeName`: one the type declares or inherits, or null.
    void add(const char* what, VelkTypePtr& descriptor, const char* attributeName) {
        VelkType* t = descriptor.record();
        t->force_load();
        Seen s = {what, &descriptor, t, t->typeName(), t->schemaName(), t->declarationCount(),
                  t->attributeCount(), attributeName, attributeName ? t->findAttribute(attributeName) : 0};
        if (count_ < sizeof seen_ / sizeof seen_[0]) seen_[count_++] = s;
    }
    ~ReadAtExit() {
        for (unsigned i = 0; i < count_; ++i) {
            const Seen& s = seen_[i];
            VelkType* t = s.record;
            if (&t->descriptor() != s.descriptor) failed(s, "descriptor");
            if (!same(t->typeName(), s.name)) failed(s, "name");
            if (!same(t->schemaName(), s.schema)) failed(s, "schema");
            if (t->declarationCount() != s.declarations) failed(s, "declaration count");
            if (t->attributeCount() != s.attributes) failed(s, "attribute count");
            if (s.attributeName &&
                (t->findAttribute(s.attributeName) != s.attribute || !same(s.attribute->name(), s.attributeName)))
                failed(s, "attribute");
        }
        std::printf("read at exit by %s: %u records as main read them\n", who_, count_);
        std::fflush(stdout);
    }

private:
    struct Seen {
        const char* what;
        VelkTypePtr* descriptor;
        VelkType* record;
        std::string name;
        std::string schema;
        unsigned declarations;
        unsigned attributes;
        const char* attributeName;
        VelkAttribute* attribute;
    };
    static bool same(const char* text, const std::string& seen) { return text && seen == text; }
    void failed(const Seen& s, const char* which) const {
        std::printf("FAILED: at exit %s reads another %s of %s\n", who_, which, s.what);
        std::fflush(stdout);
        std::_Exit(1);
    }
    const char* who_;
    Seen seen_[4];
    unsigned count_ = 0;
};

#endif
