alter table repo_thread add column priority text not null default 'later';
alter table repo_thread add constraint valid_repo_thread_priority check (priority in ('now', 'later'));
