alter table repo_thread_reply add column is_deleted boolean not null default false;
