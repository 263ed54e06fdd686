alter table repo_thread_reply add column number integer;
update repo_thread_reply r
set number = n.number
from (
    select id, row_number() over (partition by thread_id order by created_at asc, id asc) as number
    from repo_thread_reply
) n
where n.id = r.id;
alter table repo_thread_reply alter column number set not null;
create unique index unique_repo_thread_reply_number on repo_thread_reply (thread_id, number);
