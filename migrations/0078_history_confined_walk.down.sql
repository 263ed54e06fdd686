drop index idx_repo_pull_private;
drop index idx_repo_pull_private_author;
drop index idx_repo_deleted;
drop index idx_repo_team;
drop index idx_repo_personal;
drop function event_history_confined(bigint, bigint, boolean, text[], text[], bigint, bigint, bigint, boolean);
