#pragma once
// The statement piece of a token's caller, shared by api_token.cpp and the repository lookups that judge a
// token in the same statement (repo.cpp). A macro so that every statement stays one compile-time string.

// The caller of the token digest bound as $1: the token's standing and its user's. The user's columns are
// prefixed so that they never meet the columns of a record read beside them.
#define VOSKARN_TOKEN_CALLER_SELECT                                                                     \
    "select api_token.status as token_status, api_token.expires_at as token_expires_at,\n"              \
    "  user_.id as caller_id, user_.is_staff as caller_is_staff, user_.is_active as caller_is_active\n" \
    "from api_token join user_ on user_.id = api_token.user_id\n"                                       \
    "where api_token.token = $1::text and api_token.status <> 'deleted'"
