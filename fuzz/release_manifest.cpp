// What a release does to a manifest it finds on the file host: whatever the tool accepts, the
// manifest it writes after adding a release is one the patcher reads, with the release's ids.
#include "release_manifest.hpp"

#include "fuzz_input.hpp"
#include "manifest_file.hpp"
#include "protocol/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto manifest = qv::tool::existing_or_new_manifest(qv::fuzz::as_file(data, size).string(), "");
    if (!manifest)
        return 0;
    qv::tool::ReleasePlan plan;
    plan.entries.push_back({qv::tool::PlannedEntry::Type::Delete, "gone.txt", {}, {}, 0, {}});
    plan.entries.push_back({qv::tool::PlannedEntry::Type::File, "data/new.txt", "new.txt",
                            std::string(64, 'a'), 3, "new.aaaaaaaaaaaaaaaa.txt"});
    std::vector<qv::protocol::PatchEntry> entries;
    for (const auto& entry : plan.entries)
        entries.push_back(qv::tool::manifest_entry(entry, "https://patch.example/r"));
    (void)qv::tool::ends_with_release(*manifest, entries);
    auto first_id = qv::tool::next_patch_id(*manifest);
    if (!first_id || !qv::tool::add_entries(*manifest, plan, entries, *first_id))
        return 0;
    auto text = qv::tool::manifest_text(*manifest);
    if (!text)
        return 0;
    auto decoded = qv::protocol::decode_manifest(*text);
    if (!decoded || decoded->patches.size() < 2 || decoded->patches.back().id() != *first_id + 1)
        __builtin_trap();
    return 0;
}
