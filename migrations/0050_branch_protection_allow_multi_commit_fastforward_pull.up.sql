alter table branch_protection add column allow_multi_commit_fastforward_pull boolean not null default false;
