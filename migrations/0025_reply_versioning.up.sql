-- Every existing row becomes version 1 of its reply.
alter table repo_thread_reply add column version integer not null default 1;

-- A version row is written once, so its creation time is the time of its last edit.
update repo_thread_reply set created_at = greatest(created_at, updated_at);

-- Paths named rows ("r42.r78"); versions share a reply number, so paths now name numbers ("5.12").
update repo_thread_reply r
set id_path = p.path
from (
    select r2.id, text2ltree(string_agg(x.number::text, '.' order by l.ord)) as path
    from repo_thread_reply r2
    cross join lateral unnest(string_to_array(ltree2text(r2.id_path), '.')) with ordinality as l(label, ord)
    join repo_thread_reply x on x.id = substr(l.label, 2)::bigint
    group by r2.id
) p
where p.id = r.id;

drop index unique_repo_thread_reply_uuid;
alter table repo_thread_reply drop column uuid;
alter table repo_thread_reply drop column parent_reply_id;
alter table repo_thread_reply drop column updated_at;

drop index unique_repo_thread_reply_number;
create unique index unique_repo_thread_reply_number_version on repo_thread_reply (thread_id, number, version desc);
