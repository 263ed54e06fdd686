// Skill documents of one owner scope.
#include <string>

#include "api/openapi/families.hpp"

namespace api::openapi {

// Describes the list and create of skills at `base` and the read, update and delete of one skill
// below it. The caller supplies the path, the word for ids and summaries, and the parameters that
// `base` needs. Those parameters are taken by value because they are copied for the list, copied
// for the create, and finally moved into the item's array.
void add_skill_paths(json::object& paths, std::string_view base, std::string_view scope_word, json::array owner_params) {
    const std::string S(scope_word), B(base);
    json::array list_params = owner_params;
    list_params.emplace_back(int_query_param("page", "Page number."));
    list_params.emplace_back(int_query_param("per_page", "Results per page."));
    // The post copies owner_params because they are still needed for the item routes.
    paths[B] = path_item({{"get", operation("List " + S + " skills", "list" + S + "Skills", "skills", std::move(list_params), std::nullopt,
                                            {{200, json_response("A page of skill metadata.", page_response_schema("SkillSummary"))}})},
                          {"post", operation("Create " + S + " skill", "create" + S + "Skill", "skills", owner_params,
                                             json_request_body(schema_ref("SkillContentRequest")),
                                             {{201, ref_response("Created skill.", "SkillDetail")}})}});
    // May only happen after the collection's operations are built, as it empties owner_params.
    json::array item = std::move(owner_params);
    item.emplace_back(path_param("skill_slug", "Skill slug."));
    // The entries of a braced list are evaluated from left to right, so the get and the put copy
    // `item` before the delete moves it. An operation added after the delete would receive a
    // moved-from array.
    paths[B + "/{skill_slug}"] = path_item(
        {{"get", operation("Get " + S + " skill", "get" + S + "Skill", "skills", item, std::nullopt,
                           {{200, ref_response("Skill detail.", "SkillDetail")}})},
         {"put", operation("Update " + S + " skill", "update" + S + "Skill", "skills", item,
                           json_request_body(schema_ref("SkillContentRequest")), {{200, ref_response("Updated skill.", "SkillDetail")}})},
         {"delete", operation("Delete " + S + " skill", "delete" + S + "Skill", "skills", std::move(item), std::nullopt,
                              {{204, empty_response("Deleted skill.")}})}});
}

}  // namespace api::openapi
