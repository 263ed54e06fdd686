create extension if not exists pg_trgm;
create index idx_user_username_trgm on user_ using gin (username gin_trgm_ops);
create index idx_user_name_trgm on user_ using gin (name gin_trgm_ops);
