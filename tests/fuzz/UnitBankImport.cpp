// An imported singer folder ("manifest.json" and its "VSBK" unit file) written from the input's files:
// importing refuses with a message and leaves the bank as it was, or adds one singer the renderers can sing.

#include "BankChecks.h"
#include "FuzzSupport.h"

#include "voices/UnitBankImport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmora;
    const std::string& folder = fuzz::ScratchFolder::instance().fill(fuzz::splitFiles(fuzz::asText(data, size)));
    SingerSourceBank bank;
    std::string error;
    if (!importVsbkSinger(bank, folder, 1, "fuzz", error)) {
        fuzz::check(!error.empty(), "refusal without a message");
        fuzz::check(bank.identities.empty(), "refused import changed the bank");
        return 0;
    }
    fuzz::check(bank.identities.size() == 1, "import added other than one singer");
    for (const VocalUnit& unit : bank.identities.front().units.units)
        fuzz::checkUnit(unit);
    return 0;
}
