-- A new reply is added to its thread's search document as its own text, parsed alone, instead of the whole
-- document being parsed again from every reply: the cost of a reply no longer grows with its thread. The
-- document stays the one a rebuild gives, position for position: the new words are placed after every word
-- the earlier replies take up, stop words included (search_tail counts those at the end that left no
-- lexeme), and a reply the parser might read together with the text before it (a '>' may close a tag
-- opened there) or that would carry a lexeme past the most positions a document keeps for it is
-- rebuilt for instead.
alter table repo_thread add column search_tail integer not null default 0;

-- The highest word position in a document (0 when it holds none). In PL/pgSQL, whose plans a session
-- keeps, where a SQL function would be parsed and planned again at every call from a trigger.
create function search_last_position(document tsvector) returns integer
language plpgsql immutable as $$
begin
    return (select coalesce(max(p), 0)::integer from unnest(document) u, unnest(u.positions) p);
end;
$$;

-- How many positions a text takes up in a document, stop words included: one less than that of a word
-- put after it.
create function search_word_count(body text) returns integer
language plpgsql immutable as $$
begin
    return search_last_position(to_tsvector('english', body || ' zzzsearchend')) - 1;
end;
$$;

-- The document of a thread from its title, its body and the newest live version of every reply.
create function repo_thread_search_rebuild(target_thread_id bigint) returns void
language plpgsql as $$
declare
    replies text;
    heading tsvector;
    document tsvector;
begin
    select coalesce(string_agg(c.body, ' ' order by c.number), '') into replies
    from (
        select distinct on (r.number) r.number, r.body
        from repo_thread_reply r
        where r.thread_id = target_thread_id and not r.is_deleted
        order by r.number, r.version desc
    ) c;
    select setweight(to_tsvector('english', coalesce(t.title, '')), 'A')
           || setweight(to_tsvector('english', coalesce(t.body, '')), 'B')
    into heading
    from repo_thread t where t.id = target_thread_id;
    document := heading || setweight(to_tsvector('english', replies), 'C');
    update repo_thread t
    set search_document = document,
        search_tail = search_last_position(heading) + search_word_count(replies) - search_last_position(document)
    where t.id = target_thread_id;
end;
$$;

create or replace function repo_thread_search_document_trigger() returns trigger
language plpgsql as $$
begin
    -- Only search_document and search_tail are written here, which are not columns the trigger watches.
    perform repo_thread_search_rebuild(new.id);
    return null;
end;
$$;

-- Appends the reply `new_body`, the thread's last, to its document; false when only a rebuild gives the
-- document right.
create function repo_thread_search_append(target_thread_id bigint, new_body text) returns boolean
language plpgsql as $$
declare
    current_document tsvector;
    current_tail integer;
    added tsvector;
    words integer;
    last_kept integer;
    full_lexemes text[];
    crossing boolean;
begin
    if position('>' in new_body) > 0 then
        return false;
    end if;
    select t.search_document, t.search_tail into current_document, current_tail
    from repo_thread t where t.id = target_thread_id;
    added := to_tsvector('english', new_body);
    words := search_word_count(new_body);
    -- A document keeps at most 256 positions of a lexeme, the replies' text parsed alone 255: a lexeme only
    -- the replies use that has 255 takes no more, one that would pass 255 now is rebuilt for, and of the
    -- others the positions past 256 are dropped. Only the lexemes the reply shares with the document are
    -- looked into.
    with shared as materialized (
        select u.lexeme, cardinality(u.weights) as positions, 'C' = all(u.weights) as only_replies,
               array_length(a.positions, 1) as added_positions
        from unnest(current_document) u
        join unnest(added) a on a.lexeme = u.lexeme
    ), verdict as (
        select coalesce(array_agg(s.lexeme) filter (where s.only_replies and s.positions >= 255), '{}') as full_lexemes,
               coalesce(bool_or(s.only_replies and s.positions < 255 and s.positions + s.added_positions > 255), false) as crossing
        from shared s
    )
    select v.full_lexemes, v.crossing,
           (select max(a.positions[least(array_length(a.positions, 1), 256 - coalesce(s.positions, 0))])
            from unnest(added) a
            left join shared s on s.lexeme = a.lexeme
            where not a.lexeme = any(v.full_lexemes))
    into full_lexemes, crossing, last_kept
    from verdict v;
    if crossing then
        return false;
    end if;
    -- search_tail counts the positions after the document's last one that its text takes up: stop words,
    -- and words whose lexeme keeps no more positions. The reply's words follow them.
    if last_kept is not null then
        added := ts_delete(to_tsvector('english', repeat('a ', least(greatest(current_tail, 0), 16383)) || new_body), full_lexemes);
    end if;
    update repo_thread t
    set search_document = t.search_document || setweight(case when last_kept is null then ''::tsvector else added end, 'C'),
        search_tail = case when last_kept is null then current_tail + words else words - last_kept end
    where t.id = target_thread_id;
    return true;
end;
$$;

create or replace function repo_thread_reply_search_document_trigger() returns trigger
language plpgsql as $$
begin
    if tg_op = 'DELETE' then
        perform repo_thread_search_rebuild(old.thread_id);
        return null;
    end if;
    -- A new reply after every other one of its thread is the document's last text.
    if tg_op = 'INSERT' and new.version = 1 and not new.is_deleted
       and not exists (select 1 from repo_thread_reply r
                       where r.thread_id = new.thread_id and r.number > new.number)
       and repo_thread_search_append(new.thread_id, new.body) then
        return null;
    end if;
    perform repo_thread_search_rebuild(new.thread_id);
    return null;
end;
$$;

do $$
begin
    perform repo_thread_search_rebuild(id) from repo_thread;
end;
$$;
