-- The extension stays installed: objects outside this schema may use it.
drop index idx_user_name_trgm;
drop index idx_user_username_trgm;
