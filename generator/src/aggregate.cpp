// Aggregate classes: sets, lists, arrays and bags of entities, selects,
// aggregates or enumeration values.
#include "emit.h"

namespace velkgen {

// Builds the header in one printer and the source in another from the same variables. Each print
// replaces $name$ by its variable, so the two texts agree on the class, element type and base. The
// member functions written here are thin: they pass the element to an underscored function of the
// base in the form it takes.
Emitted emitAggregate(const Library& lib, const Definition& d) {
    Emitted out;
    const std::string& c = d.cls;
    AggregateFacts f = aggregateFacts(lib, d);
    ValueType element = lib.valueType(d.element, d, d.line);
    // The kind decides which writers exist: a SET has add, a BAG add and addIfAbsent, a LIST these
    // two and insert. An ARRAY has none of them and is filled through put alone.
    bool isSet = d.kind == "SET", isList = d.kind == "LIST", isBag = d.kind == "BAG";
    bool canAdd = !(d.kind == "ARRAY");
    // Enumeration values are held as they are, anything else by pointer: an element stp_person
    // makes e "stp_person*", an enumeration keeps its bare name.
    std::string e = f.enumerations ? d.element : d.element + "*";
    // What a read of a missing element answers.
    std::string none = f.enumerations ? "static_cast<" + d.element + ">(-1)" : "0";

    // cls and namearg are quoted because they end up as string literals in the generated code,
    // while c is the same class name as an identifier.
    Printer::Vars v = {{"c", c},          {"e", e},
                       {"el", d.element}, {"base", f.base},
                       {"kind", f.kindType}, {"desc", f.elementDescriptor},
                       {"namearg", quoted(f.nameArgument)}, {"cls", quoted(c)},
                       {"none", none}};

    Printer h;
    h.raw(openHeader(c));
    // Comes before the class, whose member functions name the element type.
    declareValueTypes(lib, {element}, {}, h);
    h.print(v,
            "\nclass STP_API $c$ : public $base$ {\n"
            "public:\n");
    h.raw(operatorNewDeclarations());
    h.print(v, "\n    $c$(unsigned capacity = 0);\n");
    h.raw(copyDeclarations(c));
    h.print(v,
            "    virtual ~$c$();\n\n"
            "    virtual void* _address();\n"
            "    virtual VelkTypePtr& classType();\n"
            "    virtual VelkTypePtr& slotType(VelkAttribute* attribute, unsigned index);\n\n"
            "    $e$ get(unsigned index);\n"
            "    $e$ operator[](unsigned index);\n"
            "    $e$ _element(unsigned index);\n"
            "    $e$* _data();\n"
            "    $e$ first();\n"
            "    $e$ last();\n"
            "    unsigned find($e$ element);\n"
            "    char contains($e$ element);\n"
            "    void removeValue($e$ element);\n"
            "    $c$* put($e$ element, unsigned index);\n");
    // These three conditions must match those around the definitions below: a member only declared
    // fails when a caller is linked, one only defined does not compile.
    if (canAdd) h.print(v, "    $c$* add($e$ element);\n");
    if (isList || isBag) h.print(v, "    $c$* addIfAbsent($e$ element);\n");
    if (isList) h.print(v, "    $c$* insert($e$ element, unsigned index);\n");
    h.print(v, "};\n\nextern STP_DATA VelkTypePtr velktype_$c$;\n");
    h.raw(closeHeader(c));
    out.header = h.text();

    out.includes.insert(c);
    Printer s;
    // The generated class adds no data members to its base, and this assertion stops the build of
    // the generated source if the size ever differs.
    s.print(v,
            "// $c$\n\n"
            "static_assert(sizeof($c$) == 48, \"every aggregate class is 48 bytes\");\n\n");
    s.raw(operatorNews(c));
    // _element does not check its index, so its callers do: with 3 elements last() reads index 2
    // and get(3) answers the missing value. The test in last() also matters when empty, since
    // size() - 1 would wrap to the largest unsigned. _data() gives the raw entries, without
    // resolving any.
    s.print(v,
            "\n$c$::$c$(unsigned capacity) : $base$(capacity) {}\n"
            "$c$::~$c$() {}\n"
            "void* $c$::_address() { return this; }\n"
            "VelkTypePtr& $c$::classType() { return velktype_$c$; }\n"
            "VelkTypePtr& $c$::slotType(VelkAttribute*, unsigned) { return $desc$; }\n"
            "$e$ $c$::get(unsigned index) { return index < size() ? _element(index) : $none$; }\n"
            "$e$ $c$::operator[](unsigned index) { return get(index); }\n"
            "$e$* $c$::_data() { return static_cast<$e$*>(data().ptr); }\n"
            "$e$ $c$::first() { return size() ? _element(0) : $none$; }\n"
            "$e$ $c$::last() { return size() ? _element(size() - 1) : $none$; }\n");
    // contains asks the runtime itself rather than through find: one call less.
    if (f.enumerations)
        s.print(v, "char $c$::contains($e$ element) { return _find(static_cast<int>(element)) != ~0u; }\n");
    else
        s.print(v, "char $c$::contains($e$ element) { return _find(element, $desc$) != ~0u; }\n");
    // The cast to int selects the base's functions for values, which take no descriptor. _element
    // can index the data directly, as an enumeration value has nothing to resolve.
    if (f.enumerations) {
        s.print(v,
                "$e$ $c$::_element(unsigned index) { return _data()[index]; }\n"
                "unsigned $c$::find($e$ element) { return _find(static_cast<int>(element)); }\n"
                "void $c$::removeValue($e$ element) { _remove(static_cast<int>(element)); }\n"
                "$c$* $c$::put($e$ element, unsigned index) {\n"
                "    _put(static_cast<int>(element), index);\n"
                "    return this;\n"
                "}\n");
        // For a set, add is _addIfAbsent, so adding an element twice keeps one. The choice is made
        // here, while generating, and costs the generated code no test. Returning this allows
        // chains such as add(a)->add(b).
        if (canAdd)
            s.print({{"c", c}, {"e", e}, {"call", isSet ? "_addIfAbsent" : "_add"}},
                    "$c$* $c$::add($e$ element) {\n"
                    "    $call$(static_cast<int>(element));\n"
                    "    return this;\n"
                    "}\n");
        // Not for sets, whose add already does this.
        if (isList || isBag)
            s.print(v,
                    "$c$* $c$::addIfAbsent($e$ element) {\n"
                    "    _addIfAbsent(static_cast<int>(element));\n"
                    "    return this;\n"
                    "}\n");
        if (isList)
            s.print(v,
                    "$c$* $c$::insert($e$ element, unsigned index) {\n"
                    "    _insert(static_cast<int>(element), index);\n"
                    "    return this;\n"
                    "}\n");
    } else {
        // An entry may hold the unresolved marker instead of a pointer. _resolveExternal gets the
        // address of the entry, which is read again afterwards, so the caller sees what was stored
        // there; on failure the answer is 0 and the marker never gets out. The cast of 0 makes the
        // argument of getAttribute a null name. get, first and last all come through here, so they
        // resolve too.
        s.print(v,
                "$e$ $c$::_element(unsigned index) {\n"
                "    void** entry = static_cast<void**>(data().ptr) + index;\n"
                "    if (*entry == VELK_UNRESOLVED &&\n"
                "        !_resolveExternal(entry, getAttribute(static_cast<const char*>(0)), index))\n"
                "        return 0;\n"
                "    return static_cast<$e$>(*entry);\n"
                "}\n"
                "unsigned $c$::find($e$ element) { return _find(element, $desc$); }\n"
                "void $c$::removeValue($e$ element) { _remove(element, $desc$); }\n"
                "$c$* $c$::put($e$ element, unsigned index) {\n"
                "    _put(element, $desc$, index);\n"
                "    return this;\n"
                "}\n");
        // The same choice as for enumerations, with the element's descriptor passed along. $call$
        // is not in v, so this print has a variable list of its own.
        if (canAdd)
            s.print({{"c", c}, {"e", e}, {"desc", f.elementDescriptor}, {"call", isSet ? "_addIfAbsent" : "_add"}},
                    "$c$* $c$::add($e$ element) {\n"
                    "    $call$(element, $desc$);\n"
                    "    return this;\n"
                    "}\n");
        if (isList || isBag)
            s.print(v,
                    "$c$* $c$::addIfAbsent($e$ element) {\n"
                    "    _addIfAbsent(element, $desc$);\n"
                    "    return this;\n"
                    "}\n");
        if (isList)
            s.print(v,
                    "$c$* $c$::insert($e$ element, unsigned index) {\n"
                    "    _insert(element, $desc$, index);\n"
                    "    return this;\n"
                    "}\n");
    }
    // A C++ expression, not a plain name: without a name from the facts, the generated code asks
    // the descriptor for it when the type is initialised. It is joined into the format below, so
    // the $desc$ in it is still replaced.
    std::string elementName = f.elementName.empty() ? "$desc$->typeName()" : f.elementName;
    // A failed velk_new returns null before anything is constructed. The global placement new is
    // used because the storage is already there and the class has operator news of its own.
    s.print(v,
            "\nstatic VelkObject* $c$_create(VelkDesignSection* section, VelkDomain* domain, unsigned count) {\n"
            "    void* storage = velk_new(sizeof($c$), section, domain, velktype_$c$);\n"
            "    if (!storage) return 0;\n"
            "    return ::new (storage) $c$(count);\n"
            "}\n\n"
            "static void $c$_typeinit(VelkTypePtr&) {\n"
            "    velktype_$c$->schema(0);\n"
            "    void* prototype = velktype_$c$->prototypeObject();\n");
    s.print(v, ("    const char* element = " + elementName + ";\n").c_str());
    // Every offset is 0, so a pointer to the aggregate needs no adjustment for any of the listed
    // supertypes. The prototype is defined before the type that takes its address: within one
    // source file, globals are constructed in the order of their definitions.
    s.print(v,
            "    velktype_$c$->superOffset(velktype_$c$, velktype_VelkObject, 0)\n"
            "        .superOffset(velktype_$c$, velktype_VelkAggregate, 0)\n"
            "        .superOffset(velktype_$c$, velktype_$kind$, 0)\n"
            "        .superOffset(velktype_$c$, velktype_$base$, 0)\n"
            "        .superOffset(velktype_$c$, velktype_$c$, 0)\n"
            "        .super(velktype_$base$)\n"
            "        .variable($desc$, element, prototype);\n"
            "}\n\n"
            "static $c$ $c$_prototype(0);\n"
            "STP_API VelkTypePtr velktype_$c$(velk_build_aggname($namearg$, $cls$), sizeof($c$), &$c$_prototype,\n"
            "                                 $c$_create, $c$_typeinit, stp_identity_cast);\n\n");
    out.source = s.text();
    return out;
}

}  // namespace velkgen
