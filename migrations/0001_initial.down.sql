drop table if exists repo_pull cascade;
drop table repo_fork cascade;
drop table repo cascade;
drop table team_member cascade;
drop table team cascade;
drop table api_token cascade;
drop table user_ cascade;
