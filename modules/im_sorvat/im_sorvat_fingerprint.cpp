/*
 * im_sorvat's configuration string, stored in the daemon's config cache under
 * "im_sorvat_cfg": a baseline made under other settings is discarded.
 */
#define QZ_LOGMODULE 3

#include <cstdlib>
#include <cstring>
#include <vector>

#include "im_sorvat_internal.h"

namespace {

// The brackets close each item, so a value that merely begins another one does not match:
// "[INCLUDE:/a]" is not found in "[INCLUDE:/ab]".
std::string build_kv_str(const char *key, const char *value)
{
    std::string s = "[";
    s += key;
    s += ':';
    s += value;
    s += ']';
    return s;
}

// Each item goes to both places: all is the text that gets stored, items are what test_config_str
// looks up one by one.
void append_config_str(std::string &all, std::vector<std::string> &items, const char *key, const char *value)
{
    items.push_back(build_kv_str(key, value));
    all += items.back();
}

// Changed when nothing is stored or any current item is missing from the stored text.
bool test_config_str(const char *stored, const std::vector<std::string> &items)
{
    if (stored == nullptr)
        return true;
    // Each item is searched for anywhere in the stored text, so directives in a different order do
    // not count as a change.
    for (const std::string &item : items)
        if (strstr(stored, item.c_str()) == nullptr)
            return true;
    return false;
}

}  // namespace

namespace sorvat {

// The store has to be loaded first, because without a mark the answer comes from the number of
// entries in files_kvs: none, or no store, means not complete. With a mark, only the exact text
// "partial" means not complete.
void load_baseline_mark(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    char *text = nullptr;
    qz_config_cache_get_string(module->name, IM_SORVAT_BASELINE_KEY, &text);
    if (text == nullptr)
        conf->baseline_complete = conf->files_kvs != nullptr && qz_kvs_size(conf->files_kvs) != 0 ? 1 : 0;
    else
        conf->baseline_complete = strcmp(text, "partial") != 0 ? 1 : 0;
    free(text);
}

// Sets the flag in memory and the cached mark together, so that the two agree.
void set_baseline_mark(qz_module_t *module, bool complete)
{
    conf_of(module)->baseline_complete = complete ? 1 : 0;
    qz_config_cache_set_string(module->name, IM_SORVAT_BASELINE_KEY, complete ? "complete" : "partial");
}

// Builds the current settings as bracketed items and compares them with the stored text; when
// nothing differs, neither the cache nor the baseline is touched.
void config_change_check(qz_module_t *module, bool had_baseline)
{
    im_sorvat_conf *conf = conf_of(module);
    char *text = nullptr;
    qz_config_cache_get_string(module->name, IM_SORVAT_CFG_KEY, &text);
    std::string stored_copy;
    bool have_stored = text != nullptr;
    if (have_stored) {
        stored_copy = text;
        free(text);
    }
    std::string all;
    std::vector<std::string> items;
    append_config_str(all, items, "DIGEST", conf->md_type);
    // Any value other than 1 is recorded as "0", here and for NOESCAPE.
    append_config_str(all, items, "RECURSIVE", conf->recursive == 1 ? "1" : "0");
    append_config_str(all, items, "NOESCAPE", conf->noescape == 1 ? "1" : "0");
    for (int i = 0; i < conf->file_directives->nelts; i++)
        append_config_str(all, items, "INCLUDE", APR_ARRAY_IDX(conf->file_directives, i, im_sorvat_path_descr).text);
    for (int i = 0; i < conf->exclude_directives->nelts; i++)
        append_config_str(all, items, "EXCLUDE", APR_ARRAY_IDX(conf->exclude_directives, i, im_sorvat_path_descr).text);
    if (test_config_str(have_stored ? stored_copy.c_str() : nullptr, items)) {
        // Three cases end in a new baseline: a lost record with a baseline present is reported, a
        // changed configuration is logged as information, and a first start with neither passes
        // silently.
        if (!have_stored && had_baseline)
            report_new_baseline(module, "its configuration record is missing from the configuration cache");
        else if (have_stored)
            QZ_LOG_INFO("Module '%s': the configuration changed, a new baseline is being made", module->name);
        // Storing the current text lets the next check find every item, so the same change does
        // not discard the baseline again.
        qz_config_cache_set_string(module->name, IM_SORVAT_CFG_KEY, all.c_str());
        delete_container(module);
    }
}

}  // namespace sorvat
