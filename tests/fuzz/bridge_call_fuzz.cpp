// A packed call as a page sends it over the channel: any text either has the packed shape or is
// refused, and the parts read from a text that has it put the same text together again.
#include "fuzz_support.h"

#include <QString>

#include "desktop/qt/qt_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString packed = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto call = qm::desktop::unpack_call(packed);
    if (!call)
        return 0;
    const QStringView fields[] = {call->key, call->document, call->id, call->method, call->args_kind};
    for (QStringView field : fields)
        QM_FUZZ_CHECK(!field.contains(u' '));
    // Put together again: the five fields, the name's length in UTF-16 units (as written,
    // leading zeros kept), the name and the arguments make the whole text.
    QString head;
    for (QStringView field : fields)
        head += field.toString() + u' ';
    QM_FUZZ_CHECK(packed.startsWith(head));
    const qsizetype space = packed.indexOf(u' ', head.size());
    QM_FUZZ_CHECK(space > head.size());
    bool digits = false;
    const qsizetype length = packed.sliced(head.size(), space - head.size()).toLongLong(&digits);
    QM_FUZZ_CHECK(digits && length >= 0 && space + 1 + length <= packed.size());
    // A name that cuts a surrogate pair reaches the dispatcher repaired, as any unknown name.
    QM_FUZZ_CHECK(call->name == packed.sliced(space + 1, length).toUtf8().toStdString());
    QM_FUZZ_CHECK(call->args == packed.sliced(space + 1 + length));
    return 0;
}
