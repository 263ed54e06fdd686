-- A ticket call runs fewer statements on its common path. Every statement of a PL/pgSQL function starts and
-- ends an executor, and on these one-row statements that costs more than the reads and writes themselves.
--
-- The ticket's lock is found and row-locked by one statement that also checks whose ticket it is; the ticket
-- is read first only when that statement finds nothing, to tell a missing ticket from another caller's.
-- A release of a held ticket nobody waits behind releases it in the statement that makes sure of both; a
-- renewal of one renews the lock's lease in the statement that makes sure of both, and a read reads it in
-- the statement that makes sure nobody waits. Those are the common cases, and the checks in their
-- statements are the ones the call made before it acted: they are read under the lock's row lock, and every
-- change of a ticket's status takes that lock first, so nothing changes between the checks and the writes.
-- Any other case (a queue to bring up to date, a waiting or finished ticket, a renewal the checks refuse)
-- goes on as before, from the point where the lock's row lock was taken, and answers as before. The answer
-- is built in one expression, where setting its sixteen fields one by one evaluated sixteen.
create or replace function lock_ticket_call(p_action text, p_scope_user bigint, p_team bigint, p_repo bigint,
                                            p_name text, p_caller bigint, p_ticket uuid, p_lease integer,
                                            p_now timestamptz)
returns lock_call_answer
language plpgsql
as $$
declare
    v_outcome text;
    v_lock named_lock;
    v_renewed named_lock;
    v_ticket lock_ticket;
    v_waiters boolean;
    v_place bigint;
begin
    perform pg_advisory_xact_lock_shared(lock_graph_guard_key()) from lock_graph_guard where id = 1;
    if not found then
        raise exception 'not found' using errcode = 'VL004';
    end if;
    -- Every way out of the block leaves the answer in v_outcome, v_lock and v_ticket.
    <<call>>
    begin
        -- A ticket never moves to another lock, so its lock_id read without a row lock holds.
        select named_lock.* into v_lock from named_lock
        where named_lock.id = (select lock_ticket.lock_id from lock_ticket
                               where lock_ticket.uuid = p_ticket and lock_ticket.created_by_id = p_caller)
        for update;
        if not found then
            select * into v_ticket from lock_ticket where uuid = p_ticket;
            if not found then
                v_outcome := 'missing';
                exit call;
            end if;
            if v_ticket.created_by_id <> p_caller then
                v_outcome := 'not_found';
                v_ticket := null;
                exit call;
            end if;
            select * into v_lock from named_lock where id = v_ticket.lock_id for update;
            if not found then
                -- Removed with its tickets by a concurrent clean-up.
                v_outcome := 'missing';
                v_ticket := null;
                exit call;
            end if;
        end if;
        if v_lock.name <> p_name
           or v_lock.scope_user_id is distinct from p_scope_user or v_lock.team_id is distinct from p_team
           or v_lock.repo_id is distinct from p_repo then
            v_outcome := 'not_found';
            v_lock := null;
            v_ticket := null;
            exit call;
        end if;
        if v_lock.holder_user_id is not null and v_lock.lease_expires_at <= p_now then
            v_outcome := 'expire';
            v_ticket := null;
            exit call;
        end if;

        if p_action = 'release' then
            update lock_ticket set status = 'released', finished_at = now(), updated_at = now()
            where uuid = p_ticket and status = 'held'
              and not exists (select 1 from lock_ticket as waiting
                              where waiting.lock_id = v_lock.id and waiting.status = 'waiting');
            if found then
                -- Every new value is computed from the row before the update, so depth 1 frees all four at once.
                update named_lock set
                    holder_user_id = case when hold_depth = 1 then null else holder_user_id end,
                    hold_depth = greatest(hold_depth - 1, 0),
                    lease_expires_at = case when hold_depth = 1 then null else lease_expires_at end,
                    fence_token = case when hold_depth = 1 then null else fence_token end,
                    updated_at = now()
                where id = v_lock.id and holder_user_id is not null
                returning * into v_lock;
                v_outcome := 'done';
                v_ticket := null;
                exit call;
            end if;
        elsif p_action = 'renew' then
            -- Set, not extended: a shorter renewal brings the lease end forward.
            update named_lock set lease_expires_at = p_now + make_interval(secs => p_lease), updated_at = now()
            where id = v_lock.id and holder_user_id = p_caller
              and exists (select 1 from lock_ticket where uuid = p_ticket and status = 'held')
              and not exists (select 1 from lock_ticket as waiting
                              where waiting.lock_id = v_lock.id and waiting.status = 'waiting')
            returning * into v_renewed;
            if found then
                v_lock := v_renewed;
                update lock_ticket set lease_seconds = p_lease, updated_at = now()
                where uuid = p_ticket and status = 'held'
                returning * into v_ticket;
                v_outcome := 'ticket';
                exit call;
            end if;
        else
            select * into v_ticket from lock_ticket
            where uuid = p_ticket
              and not exists (select 1 from lock_ticket as waiting
                              where waiting.lock_id = v_lock.id and waiting.status = 'waiting');
            if found then
                v_outcome := 'ticket';
                exit call;
            end if;
        end if;

        v_waiters := exists (select 1 from lock_ticket where lock_id = v_lock.id and status = 'waiting');
        if v_waiters then
            update lock_ticket set status = 'expired', finished_at = now(), updated_at = now()
            where lock_id = v_lock.id and status = 'waiting' and wait_expires_at <= p_now;
            v_lock := lock_grant_next(v_lock, p_now);
        end if;
        -- Read again under the lock's row lock: the first read came before it.
        select * into v_ticket from lock_ticket where uuid = p_ticket;
        if not found then
            v_outcome := 'missing';
            v_lock := null;
            exit call;
        end if;

        if p_action = 'read' then
            v_outcome := 'ticket';
            exit call;
        end if;

        if p_action = 'renew' then
            if v_ticket.status = 'expired' then
                raise exception 'lock lease expired' using errcode = 'VL001';
            end if;
            if v_ticket.status <> 'held' then
                raise exception 'only a held ticket can be renewed' using errcode = 'VL002';
            end if;
            update named_lock set lease_expires_at = p_now + make_interval(secs => p_lease), updated_at = now()
            where id = v_lock.id and holder_user_id = p_caller
            returning * into v_lock;
            if not found then
                raise exception 'not found' using errcode = 'VL004';
            end if;
            update lock_ticket set lease_seconds = p_lease, updated_at = now()
            where id = v_ticket.id and status = 'held'
            returning * into v_ticket;
            v_outcome := 'ticket';
            exit call;
        end if;

        -- release: one hold of a held ticket, or a waiting ticket cancelled; a finished ticket stays as it is.
        if v_ticket.status = 'waiting' then
            update lock_ticket set status = 'cancelled', finished_at = now(), updated_at = now()
            where id = v_ticket.id;
        elsif v_ticket.status = 'held' then
            update lock_ticket set status = 'released', finished_at = now(), updated_at = now()
            where id = v_ticket.id;
            update named_lock set
                holder_user_id = case when hold_depth = 1 then null else holder_user_id end,
                hold_depth = greatest(hold_depth - 1, 0),
                lease_expires_at = case when hold_depth = 1 then null else lease_expires_at end,
                fence_token = case when hold_depth = 1 then null else fence_token end,
                updated_at = now()
            where id = v_lock.id and holder_user_id is not null
            returning * into v_lock;
            -- Nobody waited when the queue was looked at, and nobody can start waiting under the row lock.
            if found and v_waiters then
                v_lock := lock_grant_next(v_lock, p_now);
            end if;
        end if;
        v_outcome := 'done';
        v_ticket := null;
    end;

    if v_ticket.status = 'waiting' then
        select count(*) into v_place from lock_ticket
        where lock_ticket.lock_id = v_ticket.lock_id and lock_ticket.status = 'waiting'
          and lock_ticket.id <= v_ticket.id;
    end if;
    return row(v_outcome, v_lock.id, v_lock.uuid, v_lock.name, v_lock.lease_expires_at, v_ticket.id, v_ticket.uuid,
               v_ticket.request_uuid, v_ticket.status, v_ticket.lease_seconds, v_ticket.wait_expires_at,
               v_ticket.fence_token, v_ticket.held_at, v_ticket.finished_at, v_ticket.created_at, v_place)::lock_call_answer;
end
$$;
