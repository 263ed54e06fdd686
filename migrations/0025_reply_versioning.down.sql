-- Lossy rollback: only one row per reply survives (the newest non-deleted version, else the newest).
drop index unique_repo_thread_reply_number_version;

alter table repo_thread_reply add column updated_at timestamptz;
update repo_thread_reply set updated_at = created_at;
alter table repo_thread_reply alter column updated_at set not null;
alter table repo_thread_reply alter column updated_at set default now();

create temporary table reply_keeper on commit drop as
select distinct on (thread_id, number) thread_id, number, id
from repo_thread_reply
order by thread_id, number, is_deleted asc, version desc;

alter table repo_thread_reply add column parent_reply_id bigint references repo_thread_reply (id);
update repo_thread_reply r
set parent_reply_id = k.id
from reply_keeper k
where nlevel(r.id_path) > 1
  and k.thread_id = r.thread_id
  and k.number = ltree2text(subpath(r.id_path, -2, 1))::integer;

alter table repo_thread_reply add column uuid uuid not null default gen_random_uuid();
create unique index unique_repo_thread_reply_uuid on repo_thread_reply (uuid);

update repo_thread_reply r
set id_path = p.path
from (
    select r2.id, text2ltree(string_agg('r' || k.id::text, '.' order by l.ord)) as path
    from repo_thread_reply r2
    cross join lateral unnest(string_to_array(ltree2text(r2.id_path), '.')) with ordinality as l(label, ord)
    join reply_keeper k on k.thread_id = r2.thread_id and k.number = l.label::integer
    group by r2.id
) p
where p.id = r.id;

delete from repo_thread_reply r
where not exists (select 1 from reply_keeper k where k.id = r.id);

create unique index unique_repo_thread_reply_number on repo_thread_reply (thread_id, number);
alter table repo_thread_reply drop column version;
