"""Lists the servers that answer, their boards and each board's pipes.
    python3 list_boards.py
"""
import trovix

for server_name in trovix.servers():
    print(f"server {server_name}")
    with trovix.Server(server_name) as server:
        for board_name in server.boards():
            with trovix.Board(board_name, server=server_name) as board:
                print(f"  board {board_name}: model {board.model}, serial {board.serial}")
                for pipe_name in board.pipes():
                    # "q": the pipe's keys only; it stays free for its reader or writer.
                    with board.pipe(pipe_name, "q") as pipe:
                        print(f"    pipe {pipe_name} ({pipe.query('PipeType', kind=str)}), {pipe.type}")
