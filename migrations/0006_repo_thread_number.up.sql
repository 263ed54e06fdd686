alter table repo_thread add column number integer;
update repo_thread t
set number = n.number
from (
    select id, row_number() over (partition by repo_id order by created_at asc, id asc) as number
    from repo_thread
) n
where n.id = t.id;
alter table repo_thread alter column number set not null;
create unique index unique_repo_thread_number on repo_thread (repo_id, number);
